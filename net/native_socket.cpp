#include "net/native_socket.hpp"

#include <boost/version.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// What follows reaches into Asio's record of a socket, for its state flags: Asio has no
// call that says "this descriptor is already non-blocking, and mine alone" without making
// the system call itself. Its layout is Boost 1.81's (Debian 12's) on the epoll reactor; on
// another Boost this stops the build, to be checked against that version's
// reactive_socket_service_base and socket_ops before the bound is moved.
static_assert(BOOST_VERSION >= 108100 && BOOST_VERSION < 108200,
              "net/native_socket.cpp sets Asio's socket state flags: check them on this Boost");
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || defined(BOOST_ASIO_HAS_IOCP)
#error "net/native_socket.cpp expects Asio's reactor-based sockets"
#endif

namespace relay::net {
namespace {

using SocketBase = asio::basic_socket<tcp, asio::any_io_executor>;
using AcceptorBase = asio::basic_socket_acceptor<tcp, asio::any_io_executor>;
using SocketImpl = asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>,
                                                asio::any_io_executor>;

// Access to a member that is not public, through the one place the language checks no
// access: the arguments of an explicit instantiation.
struct SocketRecord {
    using type = SocketImpl SocketBase::*;
    friend type member(SocketRecord);
};
struct AcceptorRecord {
    using type = SocketImpl AcceptorBase::*;
    friend type member(AcceptorRecord);
};
template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member(Tag) { return Member; }
};
template struct Expose<SocketRecord, &SocketBase::impl_>;
template struct Expose<AcceptorRecord, &AcceptorBase::impl_>;

// Told that the descriptor is non-blocking already, Asio makes no ioctl before its first
// operation; told that it is no duplicate, it leaves the epoll set to the close.
error_code lastError() { return {errno, boost::system::system_category()}; }

// Hands `fd` to `io` (a socket or an acceptor, through `Record`, the way to its state): told
// that the descriptor is non-blocking already, Asio makes no ioctl before its first
// operation; told that it is no duplicate, it leaves the epoll set to the close. `fd` is
// closed if Asio cannot take it.
template <typename Record, typename Io>
error_code adopt(Io& io, const tcp& protocol, int fd) {
    error_code ec;
    io.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    namespace ops = asio::detail::socket_ops;
    auto& state = (io.*member(Record{})).get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
    return {};
}

}  // namespace

error_code openSocket(tcp::socket& socket, const tcp& protocol) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            IPPROTO_TCP);
    if (fd < 0) return lastError();
    return adopt<SocketRecord>(socket, protocol, fd);
}

error_code adoptListener(tcp::acceptor& acceptor, const tcp& protocol, int fd) {
    return adopt<AcceptorRecord>(acceptor, protocol, fd);
}

error_code acceptWaiting(tcp::acceptor& listener, tcp::socket& socket, tcp::endpoint& peer) {
    int fd;
    do {
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        fd = ::accept4(listener.native_handle(), peer.data(), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) peer.resize(length);
        // A connection that was reset while it waited in the queue is skipped, as accept
        // itself would skip one that never completed.
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
        return lastError();
    }
    return adopt<SocketRecord>(socket, peer.protocol(), fd);
}

bool connectEnded(tcp::socket& socket, const tcp::endpoint& to, error_code& ec) {
    ec = {};
    // A socket Asio has not made non-blocking is made so here: the connect must not wait.
    if (!socket.native_non_blocking()) {
        socket.native_non_blocking(true, ec);
        if (ec) return true;
    }
    // A second connect on a socket whose handshake has completed returns 0 (EISCONN on
    // some kernels); one still under way, EALREADY; one that failed, its error.
    if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0) {
        return true;
    }
    switch (errno) {
        case EINPROGRESS:
        case EALREADY:
        case EINTR:  // the handshake goes on; the next call tells
            return false;
        case EISCONN:
            return true;
        default:
            ec = lastError();
            return true;
    }
}

std::size_t sendNow(tcp::socket& socket, asio::const_buffer bytes, error_code& ec) {
    ec = {};
    ssize_t n;
    do {
        n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::size_t>(n);
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? asio::error::would_block : lastError();
    return 0;
}

std::size_t sendNow(tcp::socket& socket, const asio::const_buffer* buffers, std::size_t count,
                    error_code& ec) {
    ec = {};
    std::array<iovec, 8> parts{};
    if (count > parts.size()) {
        ec = asio::error::invalid_argument;
        return 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        parts[i].iov_base = const_cast<void*>(buffers[i].data());
        parts[i].iov_len = buffers[i].size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    ssize_t n;
    do {
        n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::size_t>(n);
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? asio::error::would_block : lastError();
    return 0;
}

std::size_t receiveNow(tcp::socket& socket, asio::mutable_buffer room, error_code& ec) {
    ec = {};
    ssize_t n;
    do {
        n = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
        if (room.size() != 0) ec = asio::error::eof;
        return 0;
    }
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? asio::error::would_block : lastError();
    return 0;
}

bool connectNow(tcp::socket& socket, const tcp::endpoint& to, error_code& ec) {
    return connectEnded(socket, to, ec) || connectEnded(socket, to, ec);
}

}  // namespace relay::net
