#include "http/response_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <array>
#include <string>
#include <tuple>

#include "base/log.hpp"
#include "net/native_socket.hpp"

namespace asio = boost::asio;

namespace relay::http {
namespace {

// How often the client's acknowledgement is looked for: on loopback it comes at once, and
// a client slow to read is asked less and less often, up to the longest interval.
constexpr auto firstAcknowledgementCheck = std::chrono::milliseconds(1);
constexpr auto longestAcknowledgementCheck = std::chrono::milliseconds(200);

// tcp_info as Linux fills it, up to the count of acknowledged bytes (Linux 4.1 on), which
// glibc's struct leaves out.
struct TcpInfoWithAcknowledged {
    tcp_info base;
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcknowledged;
};

// What the kernel tells of the bytes sent on `fd`; nothing when it tells nothing.
std::optional<SendQueue> sendQueueOf(int fd) {
    TcpInfoWithAcknowledged info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    SendQueue queue;
    queue.closed = info.base.tcpi_state == TCP_CLOSE;
    if (length >= sizeof info) queue.acknowledged = info.bytesAcknowledged;
    int unacknowledged = 0;
    if (!queue.closed && ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return std::nullopt;
    queue.unacknowledged = static_cast<std::uint64_t>(std::max(unacknowledged, 0));
    return queue;
}

// After the client ended its stream, a written response may still find it gone: its host
// answers the bytes with a reset instead of acknowledging them. Waits, within
// `deadline`, for one or the other; true once the client's host has acknowledged all.
asio::awaitable<bool> acknowledged(Connection& c, Clock::time_point deadline) {
    auto& socket = c.socket();
    asio::steady_timer pause(socket.get_executor());
    auto interval = firstAcknowledgementCheck;
    for (;;) {
        // The deadline closes the socket: its number may by then be another connection's.
        if (!socket.is_open()) co_return false;
        auto queue = sendQueueOf(socket.native_handle());
        if (!queue) co_return false;
        // Over TLS the kernel counts the session's bytes, handshake and records, as its
        // socket's writes counted them.
        const auto receipt =
            receiptOf(*queue, c.tls() ? net::tlsBytesWritten(c.tls()) : c.bytesWritten());
        if (receipt != Receipt::pending) co_return receipt == Receipt::whole;
        if (Clock::now() >= deadline) co_return false;
        pause.expires_at(std::min(deadline, Clock::now() + interval));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        interval = std::min(interval * 2, longestAcknowledgementCheck);
    }
}

// Whether the client has ended its stream since it last sent: a pipelining client the
// watch could not follow.
bool endedSince(Connection& c) {
    pollfd wait{c.socket().native_handle(), POLLRDHUP, 0};
    return poll(&wait, 1, 0) == 1 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Receipt receiptOf(const SendQueue& queue, std::uint64_t written) {
    // The count of acknowledged bytes outlives a reset; the queue does not.
    if (queue.acknowledged && *queue.acknowledged >= written) return Receipt::whole;
    if (queue.closed) return Receipt::lost;
    if (queue.acknowledged) return Receipt::pending;
    return queue.unacknowledged == 0 ? Receipt::whole : Receipt::pending;
}

asio::awaitable<bool> writeResponse(Connection& c, const Response& response,
                                    const ResponseFraming& framing,
                                    Clock::time_point writeDeadline, std::size_t* sentBytes) {
    using ClientEnd = Connection::ClientEnd;
    const auto head = responseHead(response, framing);
    const std::size_t total = head.size() + (framing.headOnly ? 0 : response.body.size());
    std::size_t sent = 0;
    std::string why;
    if (c.clientEnd() == ClientEnd::reset) {
        why = "the client had reset its connection";
    } else if (Clock::now() >= writeDeadline) {
        why = "the response time limit passed";
    } else {
        c.startWriting(writeDeadline);
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head), framing.headOnly ? asio::const_buffer() : asio::buffer(response.body)};
        boost::system::error_code ec;
        // (Not a conditional expression: GCC 12 runs both arms of one with co_await in each.)
        if (c.tls()) {
            std::tie(ec, sent) =
                co_await net::tlsWrite(c.tls(), c.socket(), buffers.data(), buffers.size());
        } else {
            // A response mostly fits the socket's buffer: it goes at once, and only what is
            // left waits in the loop.
            sent = net::sendNow(c.socket(), buffers.data(), buffers.size(), ec);
            if (ec == asio::error::would_block) ec = {};
            if (!ec && sent < total) {
                auto rest = buffers;
                for (std::size_t skip = sent; auto& part : rest) {
                    const auto n = std::min(skip, part.size());
                    part += n;
                    skip -= n;
                }
                std::size_t more = 0;
                std::tie(ec, more) =
                    co_await asio::async_write(c.socket(), rest, asio::as_tuple(asio::use_awaitable));
                sent += more;
            }
        }
        c.wrote(sent);
        if (sentBytes) *sentBytes = sent;
        const bool mayBeGone =
            c.clientEnd() == ClientEnd::ended || (c.clientSentMore() && endedSince(c));
        if (!ec && (!mayBeGone || co_await acknowledged(c, writeDeadline))) {
            if (framing.headOnly && !response.body.empty() && !response.logContext.empty()) {
                // A response to HEAD has no body: what it carried reached no one.
                logf("response {} to HEAD went without its body of {} bytes; it carried {}",
                     response.status, response.body.size(), response.logContext);
            }
            co_return true;
        }
        why = Clock::now() >= writeDeadline ? "the response time limit passed"
              : ec                          ? ec.message()
                                            : "the client had closed its connection";
    }
    // What is still queued must not reach the client after all once it is logged as cut
    // off: the close that follows is a reset.
    if (c.socket().is_open()) {
        boost::system::error_code ignored;
        c.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    }
    logf("response {} cut off: sent {} of {} bytes, {}{}{}", response.status, sent, total, why,
         response.logContext.empty() ? "" : "; it carried ", response.logContext);
    co_return false;
}

}  // namespace relay::http
