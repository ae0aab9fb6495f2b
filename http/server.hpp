#pragma once
// The HTTP/1.1 front end: one coroutine per client connection, requests on a
// connection served one after another, read and write deadlines per request.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "memory_budget.hpp"

namespace relay::http {

// Collects one response in memory; the server sends it once the handler returns.
// Body bytes written before any status fix the status at 200; a status set after
// that has no effect.
class ResponseWriter {
public:
    void writeHeader(int status);
    // Appends body bytes. Fails (returns false) once the response has been finished.
    bool write(std::string bytes);
    void setHeader(std::string name, std::string value);
    // What the response carries, for the log line if it cannot be passed on in full.
    void setLogContext(std::string context) { logContext_ = std::move(context); }
    const std::string& logContext() const { return logContext_; }
    // Keeps the body's share of the memory budget until the response has been sent.
    void holdCharge(MemoryCharge charge) { charge_ = std::move(charge); }

    int status() const { return status_.value_or(200); }
    std::string& body() { return body_; }
    const std::string& body() const { return body_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // Called by the server when the handler has returned: nothing more may be written.
    void finish() { finished_ = true; }

private:
    std::optional<int> status_;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string logContext_;
    MemoryCharge charge_;
    bool finished_ = false;
};

class RequestReader;  // the connection's reading state, private to the server

// A request body and its share of the memory budget.
struct Body {
    std::string bytes;
    MemoryCharge charge;
};

// The body, or why there is none: the status to answer with.
struct BodyResult {
    std::optional<Body> body;
    // 500: the client was too slow or broke the connection; 400: malformed framing;
    // 413: larger than the whole memory budget; 431: a trailer field too large;
    // 503: the budget is spent by other requests for now.
    int failureStatus = 500;
};

// What a handler sees of a request. Valid only while the handler runs.
class Request {
public:
    explicit Request(RequestReader& reader) : reader_(reader) {}
    std::string_view method() const;
    std::string_view target() const;
    // Reads the whole body (plain or chunked), charging it to the memory budget as it
    // arrives.
    boost::asio::awaitable<BodyResult> readBody();

private:
    RequestReader& reader_;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

struct ServerSettings {
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(10);
    // From the moment the response is ready.
    std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
    // From the end of the request body to the response, a bound against a handler fault:
    // handlers bound their own waits.
    std::chrono::steady_clock::duration handlerTimeout = std::chrono::seconds(60);
    std::size_t headerLimit = 1 << 20;
    // Request bodies are charged here; none: no limit.
    MemoryBudget* budget = nullptr;
};

// One single-threaded io_context per thread; connections are dealt out in turn, so
// everything one connection does runs on one thread without locks.
class EventLoops {
public:
    explicit EventLoops(unsigned count);
    boost::asio::io_context& next();
    boost::asio::io_context& first() { return *loops_.front(); }
    template <typename F>
    void forEach(F f) {
        for (auto& loop : loops_) f(*loop);
    }
    // Runs every loop, the first on the calling thread; returns when all are stopped.
    // A loop that fails ends the process with a log line: a process whose loops have
    // stopped would still hold its listening socket, alive but deaf.
    void run();
    void stop();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<WorkGuard> guards_;
    std::atomic<std::size_t> next_{0};
};

// Opens the listening socket on every local interface, IPv6 and IPv4. Throws
// std::runtime_error with a description such as "listen tcp :8080: bind: ...".
boost::asio::ip::tcp::acceptor listenAll(boost::asio::io_context& loop, std::int64_t port);

// A graceful stop: the accept loop ends, connections waiting between requests are
// closed, and every request already under way (or a first request not yet read) is
// served to its end, its response marked `Connection: close`.
void beginStop(boost::asio::ip::tcp::acceptor& acceptor, EventLoops& loops);
bool stopping();
// Client connections still open.
std::size_t connectionsInFlight();

// Accepts connections until stopped, each served on the next event loop. Accept errors
// (such as running out of descriptors) are logged and retried after a back-off.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, EventLoops& loops,
                                   Handler handler, ServerSettings settings);

}  // namespace relay::http
