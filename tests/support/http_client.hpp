#pragma once
// A small blocking HTTP/1.1 client that sends exactly the bytes a test gives it, so
// that tests can speak both proper and broken HTTP to the relay.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

struct HttpResponse {
    int status = 0;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

// The N of its "Keep-Alive: timeout=N" header, if it has one.
std::optional<std::chrono::seconds> keepAliveTimeout(const HttpResponse& response);

class HttpConnection {
public:
    explicit HttpConnection(std::int64_t port, bool ipv6 = false);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection();

    static bool canConnect(std::int64_t port);

    bool send(std::string_view bytes);
    // Ends the client's side of the stream (the server still can reply).
    void halfClose();
    // Closes the connection for good, with a reset rather than an end of stream if asked.
    void close(bool reset = false);
    // The next response, or nothing if the connection closed or `bound` ran out first.
    std::optional<HttpResponse> readResponse(std::chrono::milliseconds bound = 30s,
                                             bool headRequest = false);
    // True when the server closes the connection (end of stream or reset) within `bound`;
    // bytes it sends first are kept in `unread`.
    bool waitClosed(std::chrono::milliseconds bound);
    std::string unread;

private:
    enum class Fill { more, closed, timedOut };
    // Reads more bytes into `unread`.
    Fill fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
};

// A request's bytes with Host and, when there is a body, Content-Length.
std::string requestText(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extraHeaders = {});

// A plain loopback connection that does nothing by itself, for clients that send
// byte by byte or not at all; -1 if it cannot be made.
int openConnection(std::int64_t port);

// Connections that each sent the start of a head of `headBytes` and never its end, held
// open. Once the relay has answered all it answers at once (no new answer for a quarter
// of a second, scaled, within 20 s), `answers` counts the status each answered one got (0: closed
// without an answer); the others are still waiting for the rest of their head.
struct UnfinishedHeads {
    UnfinishedHeads(std::int64_t port, int count, std::size_t headBytes);
    UnfinishedHeads(const UnfinishedHeads&) = delete;
    UnfinishedHeads& operator=(const UnfinishedHeads&) = delete;
    ~UnfinishedHeads();
    int opened() const { return static_cast<int>(fds_.size()); }
    int waiting() const;
    std::vector<std::pair<int, int>> answers;  // status, how many

private:
    std::vector<int> fds_;
    std::vector<bool> answered_;
};

// One request on a fresh connection.
std::optional<HttpResponse> httpRequest(std::int64_t port, std::string_view method,
                                        std::string_view target, std::string_view body = {},
                                        std::chrono::milliseconds bound = 30s);

}  // namespace testing_support
