// The response writer handlers fill, and the writing of responses to the client.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <iterator>

#include "http/connection.hpp"
#include "log.hpp"

namespace asio = boost::asio;

namespace relay::http {

void ResponseWriter::writeHeader(int status) {
    if (finished_ || status_) return;
    status_ = status;
}

bool ResponseWriter::write(std::string bytes) {
    if (finished_) return false;
    if (!status_) status_ = 200;
    if (body_.empty()) {
        body_ = std::move(bytes);
    } else {
        body_ += bytes;
    }
    return true;
}

void ResponseWriter::setHeader(std::string name, std::string value) {
    if (finished_ || status_) return;
    headers_.emplace_back(std::move(name), std::move(value));
}

namespace {

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default:
            return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

// A client that reuses an idle connection just as the server closes it loses that
// request to a reset or an early close. "Keep-Alive: timeout=N" lets it retire the
// connection first: N is the idle limit (the read timeout) less this margin, which
// covers the response's way to the client and the client's own timer, in whole seconds.
constexpr Clock::duration keepAliveMargin = std::chrono::seconds(1);

std::string keepAliveHeader(Clock::duration idleTimeout) {
    const auto announced = std::chrono::floor<std::chrono::seconds>(idleTimeout - keepAliveMargin);
    return fmt::format("timeout={}", std::max<std::chrono::seconds::rep>(announced.count(), 0));
}

// The status line and header block, written by hand: it is small, and knowing its size
// tells how much of the body a cut-off response got out.
std::string responseHead(const ResponseWriter& w, const ResponseFraming& framing) {
    const auto status = w.status();
    const auto version = framing.version;
    fmt::memory_buffer head;
    auto out = std::back_inserter(head);
    fmt::format_to(out, "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status,
                   reasonPhrase(status));
    for (auto& [name, value] : w.headers()) fmt::format_to(out, "{}: {}\r\n", name, value);
    fmt::format_to(out, "Content-Length: {}\r\n", w.body().size());
    if (version >= 11 && !framing.keepAlive) {
        fmt::format_to(out, "Connection: close\r\n");
    } else if (version < 11 && framing.keepAlive) {
        fmt::format_to(out, "Connection: keep-alive\r\n");
    }
    if (framing.keepAlive) {
        fmt::format_to(out, "Keep-Alive: {}\r\n", keepAliveHeader(framing.idleTimeout));
    }
    fmt::format_to(out, "\r\n");
    return fmt::to_string(head);
}

}  // namespace

namespace {

// After the client ended its stream, a written response may still find it gone: its host
// answers the bytes with a reset instead of acknowledging them. Waits, within
// `deadline`, for one or the other; true once the client's host has acknowledged all.
asio::awaitable<bool> acknowledged(Connection& c, Clock::time_point deadline) {
    asio::steady_timer pause(c.socket.get_executor());
    // On loopback the answer comes at once; a client slow to read is asked less often.
    auto interval = std::chrono::milliseconds(1);
    for (;;) {
        // The deadline closes the socket: its number may by then be another connection's.
        if (!c.socket.is_open()) co_return false;
        const int fd = c.socket.native_handle();
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) co_return false;
        if (info.tcpi_state == TCP_CLOSE) co_return false;
        int unacknowledged = 0;
        if (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) co_return true;
        if (Clock::now() >= deadline) co_return false;
        pause.expires_at(std::min(deadline, Clock::now() + interval));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        interval = std::min(interval * 2, std::chrono::milliseconds(200));
    }
}

// Whether the client has ended its stream since it last sent: a pipelining client the
// watch could not follow.
bool endedSince(Connection& c) {
    pollfd wait{c.socket.native_handle(), POLLRDHUP, 0};
    return poll(&wait, 1, 0) == 1 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

asio::awaitable<bool> writeResponse(Connection& c, ResponseWriter& w,
                                    const ResponseFraming& framing,
                                    Clock::time_point writeDeadline) {
    const auto head = responseHead(w, framing);
    const std::size_t total = head.size() + (framing.headOnly ? 0 : w.body().size());
    std::size_t sent = 0;
    std::string why;
    if (c.clientEnd == Connection::ClientEnd::reset) {
        why = "the client had reset its connection";
    } else if (Clock::now() >= writeDeadline) {
        why = "the response time limit passed";
    } else {
        c.expiresAt(writeDeadline, Connection::OnExpiry::reset);
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head), framing.headOnly ? asio::const_buffer() : asio::buffer(w.body())};
        boost::system::error_code ec;
        std::tie(ec, sent) =
            co_await asio::async_write(c.socket, buffers, asio::as_tuple(asio::use_awaitable));
        const bool mayBeGone = c.clientEnd == Connection::ClientEnd::ended ||
                               (c.clientSentMore && endedSince(c));
        if (!ec && (!mayBeGone || co_await acknowledged(c, writeDeadline))) {
            if (framing.headOnly && !w.body().empty() && !w.logContext().empty()) {
                // A response to HEAD has no body: what it carried reached no one.
                logf("response {} to HEAD went without its body of {} bytes; it carried {}",
                     w.status(), w.body().size(), w.logContext());
            }
            co_return true;
        }
        why = Clock::now() >= writeDeadline ? "the response time limit passed"
              : ec                          ? ec.message()
                                            : "the client had closed its connection";
    }
    // What is still queued must not reach the client after all once it is logged as cut
    // off: the close that follows is a reset.
    if (c.socket.is_open()) {
        boost::system::error_code ignored;
        c.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    logf("response {} cut off: sent {} of {} bytes, {}{}{}", w.status(), sent, total, why,
         w.logContext().empty() ? "" : "; it carried ", w.logContext());
    co_return false;
}

}  // namespace relay::http
