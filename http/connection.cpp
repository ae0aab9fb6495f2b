// A client connection's deadline, its watch of the client's end, and its close after a
// response with request bytes left unread.
#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::http {
namespace {

// How long a connection on its way out reads and drops what its client still sends, and
// how much at most: enough for the client to read the response it is being sent, not
// enough for a client to keep the connection by sending.
constexpr auto lingerTime = std::chrono::seconds(2);
constexpr std::size_t lingerBytes = 16 << 20;
// What one read of those drops takes; on the thread's stack, not in any frame.
constexpr std::size_t lingerChunk = 16 * 1024;

// Drops what has arrived without waiting, through an array on the thread's stack: a
// connection on its way out holds no buffer in its frame. How many bytes went; none with
// `ended` set: the stream ended or broke.
std::size_t dropArrived(tcp::socket& socket, bool& ended) {
    std::array<char, lingerChunk> sink;
    std::size_t dropped = 0;
    for (;;) {
        const auto n = ::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            if (dropped >= lingerBytes) return dropped;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return dropped;
    }
}

}  // namespace

void Connection::watchDeadline(std::shared_ptr<Connection> c) {
    if (c->finished_) return;
    if (c->deadline_ <= Clock::now()) {
        boost::system::error_code ignored;
        if (c->onExpiry_ == OnExpiry::reset) {
            c->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        if (c->onExpiry_ != OnExpiry::stopReading) {
            c->socket_.close(ignored);  // pending operations end with an error
            return;
        }
        // Reading ends here; the connection stays open for the answer, and the
        // server sets the next deadline.
        c->readsStopped_ = true;
        c->socket_.cancel(ignored);
        c->deadline_ = Clock::time_point::max();
    }
    c->armed_ = c->deadline_;
    auto& timer = c->timer_;
    timer.expires_at(c->deadline_);
    timer.async_wait([c = std::move(c)](const boost::system::error_code&) mutable {
        watchDeadline(std::move(c));
    });
}

void Connection::watchClient() {
    if (watching_ || clientEnd_ != ClientEnd::open) return;
    watching_ = true;
    clientSentMore_ = false;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                                generation = watchGeneration_](
                                                   const boost::system::error_code& ec) {
        // A watch stopped for an earlier request may complete after the next one began.
        if (generation != self->watchGeneration_) return;
        self->watching_ = false;
        if (ec || self->finished_) return;
        char byte = 0;
        const auto n =
            ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            // The next request, or part of it: the client may still end before the
            // response, which the response's writer checks for.
            self->clientSentMore_ = true;
            return;
        }
        if (n == 0) {
            self->clientEnd_ = ClientEnd::ended;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            self->watchClient();
        } else {
            self->clientEnd_ = ClientEnd::reset;
        }
    });
}

void Connection::stopWatchingClient() {
    if (!watching_) return;
    watching_ = false;
    ++watchGeneration_;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

bool Connection::clientReset() {
    // While the watch waits, it knows: a reset wakes it at once. Once it has stood down
    // (the client sent more, or ended its stream), the kernel is asked, without reading:
    // a reset leaves the socket closed with an error, an end of stream does not.
    if (!watching_ && clientEnd_ != ClientEnd::reset && socket_.is_open()) {
        pollfd look{socket_.native_handle(), 0, 0};
        if (poll(&look, 1, 0) == 1 && (look.revents & (POLLERR | POLLHUP)) != 0) {
            clientEnd_ = ClientEnd::reset;
        }
    }
    return clientEnd_ == ClientEnd::reset;
}

ssize_t Connection::receiveNow(void* data, std::size_t size) {
    if (tls_) return net::tlsReceiveNow(tls_.get(), data, size, tlsWantsWrite_);
    return ::recv(socket_.native_handle(), data, size, MSG_DONTWAIT);
}

asio::awaitable<void> Connection::lingerClose() {
    boost::system::error_code ignored;
    // The client learns that the response is whole from its framing; close_notify tells it
    // the close is ours and not an attacker's.
    if (tls_ && socket_.is_open()) net::tlsCloseNotify(tls_.get());
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    limit(Clock::now() + lingerTime, OnExpiry::close);
    for (std::size_t dropped = 0; dropped < lingerBytes;) {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec || !socket_.is_open()) break;
        bool ended = false;
        dropped += dropArrived(socket_, ended);
        if (ended) break;
    }
}

}  // namespace relay::http
