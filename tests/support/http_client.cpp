/*
 * Speaks just enough HTTP/1.1 over blocking loopback sockets for tests to see exactly what a
 * server sends, and when it closes. A request is put together as text and sent whole, then the
 * answer is gathered by polling against a deadline. Received bytes collect in `unread`, from which
 * the response parser cuts one response at a time, so what follows stays there for the next read.
 * Apart from that, a group of connections can be held with heads that never end, to see which of
 * them get answered.
 */
#include "support/http_client.hpp"

#include "support/fake_worker.hpp"
#include "support/time_scale.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace testing_support {

// Skips the 8 characters of "timeout=" and lets atoi stop at the first non-digit: "timeout=5,
// max=100" gives 5 seconds.
std::optional<std::chrono::seconds> keepAliveTimeout(const HttpResponse& response) {
    const auto header = response.header("Keep-Alive");
    if (!header) return std::nullopt;
    const auto at = header->find("timeout=");
    if (at == std::string::npos) return std::nullopt;
    return std::chrono::seconds(std::atoi(header->c_str() + at + 8));
}

namespace {

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectTo(std::int64_t port, bool ipv6) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int rc;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    // Without this, a small send could be held back until earlier bytes are acknowledged, which
    // would blur tests that send a request in pieces.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because tolower is undefined for negative values, which bytes above
    // 127 would be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

// Names match whatever their case, and the first of several equal headers wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) return value;
    }
    return std::nullopt;
}

// A failed connect throws, so a constructed object starts with an open descriptor.
HttpConnection::HttpConnection(std::int64_t port, bool ipv6) : fd_(connectTo(port, ipv6)) {
    if (fd_ < 0) throw std::runtime_error(fmt::format("cannot connect to port {}", port));
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::canConnect(std::int64_t port) {
    const int fd = connectTo(port, false);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into a false return instead of a SIGPIPE that would end the test
        // program.
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void HttpConnection::halfClose() { shutdown(fd_, SHUT_WR); }

void HttpConnection::close(bool reset) {
    if (fd_ < 0) return;
    if (reset) {
        // Lingering for zero seconds makes the close drop unsent data and send a reset instead of
        // an orderly end.
        const linger abort{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd_);
    // Makes a second close, and the destructor, do nothing.
    fd_ = -1;
}

HttpConnection::Fill HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
    // A bound already over still looks once at what has arrived.
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()));
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return Fill::timedOut;
    char chunk[65536];
    const auto n = recv(fd_, chunk, sizeof chunk, 0);
    // An orderly end and a reset both count as closed.
    if (n <= 0) return Fill::closed;
    unread.append(chunk, static_cast<std::size_t>(n));
    return Fill::more;
}

// Bytes that arrive while waiting are kept in `unread`; they don't count as a close.
bool HttpConnection::waitClosed(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    Fill result;
    while ((result = fill(deadline)) == Fill::more) {
    }
    return result == Fill::closed;
}

std::optional<HttpResponse> HttpConnection::readResponse(std::chrono::milliseconds bound,
                                                         bool headRequest) {
    // One deadline covers head and body together, so a server that trickles bytes cannot stretch
    // the bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t headEnd;
    while ((headEnd = unread.find("\r\n\r\n")) == std::string::npos) {
        if (fill(deadline) != Fill::more) return std::nullopt;
    }
    HttpResponse response;
    const std::string head = unread.substr(0, headEnd);
    unread.erase(0, headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    response.version = statusLine.substr(0, statusLine.find(' '));
    // For "HTTP/1.1 200 OK" the space is at 8, so the number is read from 9.
    response.status = std::atoi(statusLine.c_str() + statusLine.find(' ') + 1);
    while (lineEnd != std::string::npos) {
        const auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                                  : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        // A value of nothing but spaces becomes empty, since the search then yields npos and
        // everything is erased.
        value.erase(0, value.find_first_not_of(' '));
        response.headers.emplace_back(line.substr(0, colon), value);
    }
    // Must come before the length is looked at: an answer to HEAD may carry a Content-Length with
    // no body behind it, and waiting for one would run out the bound. A 1xx is returned as a
    // response of its own; the final one takes another call.
    if (response.status / 100 == 1 || response.status == 204 || response.status == 304 ||
        headRequest) {
        return response;
    }
    if (const auto length = response.header("Content-Length")) {
        const auto size = std::stoull(*length);
        while (unread.size() < size) {
            if (fill(deadline) != Fill::more) return std::nullopt;
        }
        response.body = unread.substr(0, size);
        unread.erase(0, size);
        return response;
    }
    if (const auto encoding = response.header("Transfer-Encoding");
        encoding && lower(*encoding).find("chunked") != std::string::npos) {
        for (;;) {
            std::size_t sizeEnd;
            while ((sizeEnd = unread.find("\r\n")) == std::string::npos) {
                if (fill(deadline) != Fill::more) return std::nullopt;
            }
            const auto size = std::stoull(unread.substr(0, sizeEnd), nullptr, 16);
            // Size line, its line end, data and the data's line end. For "5\r\nhello\r\n" sizeEnd
            // is 1, so 10 bytes are needed and the data starts at 3.
            while (unread.size() < sizeEnd + 2 + size + 2) {
                if (fill(deadline) != Fill::more) return std::nullopt;
            }
            response.body += unread.substr(sizeEnd + 2, size);
            unread.erase(0, sizeEnd + 2 + size + 2);
            if (size == 0) return response;
        }
    }
    // With neither header, the body is whatever arrives until the connection closes or the bound
    // runs out.
    while (fill(deadline) == Fill::more) {
    }
    response.body = std::move(unread);
    unread.clear();
    return response;
}

std::string requestText(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extraHeaders) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: relay.test\r\n", method, target);
    // A POST or PUT without a body still states a length of 0.
    if (!body.empty() || method == "POST" || method == "PUT") {
        text += fmt::format("Content-Length: {}\r\n", body.size());
    }
    // Each extra header must bring its own line end, because the blank line that ends the head
    // follows directly.
    text += extraHeaders;
    text += "\r\n";
    text += body;
    return text;
}

int openConnection(std::int64_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

UnfinishedHeads::UnfinishedHeads(std::int64_t port, int count, std::size_t headBytes) {
    using Clock = std::chrono::steady_clock;
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nX-Unfinished: ";
    // The fixed part is 40 bytes, so a headBytes of 100 adds 60 letters; 40 or less adds none. No
    // blank line follows, so the head stays unfinished.
    head.append(headBytes > head.size() ? headBytes - head.size() : 0, 'h');
    for (int i = 0; i < count; ++i) {
        const int fd = openConnection(port);
        if (fd < 0) break;
        // Stored before sending, so that the destructor closes it even if the send fails.
        fds_.push_back(fd);
        if (!sendAll(fd, head)) break;
    }
    answered_.assign(fds_.size(), false);
    const auto start = Clock::now();
    auto lastAnswer = start;
    // The relay answers those it turns away as it reads them, a few milliseconds apart.
    while (Clock::now() - lastAnswer < scaled(250ms) && Clock::now() - start < 20s) {
        std::vector<pollfd> waits;
        // Maps a place in `waits` back to one in `fds_`, as answered connections are left out:
        // with the second of three answered, `which` is {0, 2}.
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (answered_[i]) continue;
            waits.push_back({fds_[i], POLLIN, 0});
            which.push_back(i);
        }
        if (waits.empty() || poll(waits.data(), waits.size(), 100) <= 0) continue;
        for (std::size_t k = 0; k < waits.size(); ++k) {
            if (waits[k].revents == 0) continue;
            char line[16] = {};
            // Peeking leaves the bytes in the socket, so a status line that has come only in part
            // is seen from its start next time. The last byte of the buffer stays zero to end the
            // text for atoi.
            const auto n = recv(waits[k].fd, line, sizeof line - 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // "HTTP/1.1 503 ": the status once the line has come that far.
            if (n > 0 && n < 13) continue;
            // A connection that ended without an answer, or whose bytes don't start this way, is
            // tallied under status 0.
            const int status = n >= 13 && std::string_view(line, 9) == "HTTP/1.1 " ? std::atoi(line + 9) : 0;
            answered_[which[k]] = true;
            lastAnswer = Clock::now();
            auto known = std::find_if(answers.begin(), answers.end(),
                                      [status](const auto& a) { return a.first == status; });
            if (known == answers.end()) {
                answers.emplace_back(status, 1);
            } else {
                ++known->second;
            }
        }
    }
}

UnfinishedHeads::~UnfinishedHeads() {
    for (int fd : fds_) close(fd);
}

// Counts connections still unanswered when the constructor stopped watching; it doesn't poll
// again.
int UnfinishedHeads::waiting() const {
    return static_cast<int>(std::count(answered_.begin(), answered_.end(), false));
}

// Uses a fresh connection for each request. Failing to connect throws, while a failed send or an
// incomplete response gives nullopt.
std::optional<HttpResponse> httpRequest(std::int64_t port, std::string_view method,
                                        std::string_view target, std::string_view body,
                                        std::chrono::milliseconds bound) {
    HttpConnection connection(port);
    if (!connection.send(requestText(method, target, body))) return std::nullopt;
    return connection.readResponse(bound, method == "HEAD");
}

}  // namespace testing_support
