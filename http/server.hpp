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

    int status() const { return status_.value_or(200); }
    std::string& body() { return body_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // Called by the server when the handler has returned: nothing more may be written.
    void finish() { finished_ = true; }

private:
    std::optional<int> status_;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string logContext_;
    bool finished_ = false;
};

struct RequestSource;  // the connection's reading state, private to the server

// What a handler sees of a request. Valid only while the handler runs.
class Request {
public:
    explicit Request(RequestSource& source) : source_(source) {}
    std::string_view method() const;
    std::string_view target() const;
    // Reads the whole body (plain or chunked, any size). Returns nothing when it
    // fails: the client was too slow, broke the connection or sent a malformed body.
    boost::asio::awaitable<std::optional<std::string>> readBody();

private:
    RequestSource& source_;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

struct ServerSettings {
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
    std::size_t headerLimit = 1 << 20;
};

// One single-threaded io_context per thread; connections are dealt out in turn, so
// everything one connection does runs on one thread without locks.
class EventLoops {
public:
    explicit EventLoops(unsigned count);
    boost::asio::io_context& next();
    boost::asio::io_context& first() { return *loops_.front(); }
    // Runs every loop, the first on the calling thread; returns when all are stopped.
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

// Accepts connections for ever, each served on the next event loop. Accept errors
// (such as running out of descriptors) are logged and retried after a back-off.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, EventLoops& loops,
                                   Handler handler, ServerSettings settings);

}  // namespace relay::http
