#include "net/listen_socket.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "net/native_socket.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::net {
namespace {

int intOption(int fd, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

// The address family when `fd` is a listening TCP socket over IPv4 or IPv6. sd_is_socket
// tells a listening stream socket, but a unix one passes it too, and so would SCTP.
std::optional<int> tcpListenerFamily(int fd) {
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) return std::nullopt;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
    if (intOption(fd, SO_PROTOCOL) != IPPROTO_TCP) return std::nullopt;
    return address.ss_family;
}

}  // namespace

namespace {

boost::system::error_code lastError() {
    return {errno, boost::system::system_category()};
}

// A descriptor closed unless handed on.
struct OwnedDescriptor {
    int fd = -1;
    OwnedDescriptor() = default;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

// A socket of `protocol`; over IPv6 one that serves IPv4 clients as well. Non-blocking from
// the start, so that the loop takes it without a call of its own to make it so.
boost::system::error_code openListenSocket(const tcp& protocol, OwnedDescriptor& fd) {
    fd.fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd.fd < 0) return lastError();
    const int off = 0;
    if (protocol == tcp::v6() &&
        ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        const auto ec = lastError();
        fd.reset();
        return ec;
    }
    return {};
}

}  // namespace

boost::system::error_code listenOn(tcp::acceptor& acceptor, unsigned short port,
                                   const char** failedStep) {
    // The socket is handed to the loop only once it listens. Registered before, it reads
    // as hung up, and stands in the loop's list of ready sockets ahead of every later
    // event until the loop next looks: its first connection would then be reported ahead
    // of events that came before it, and a reply connection weighed against the worker's
    // close in the wrong order.
    tcp::endpoint endpoint(tcp::v6(), port);
    OwnedDescriptor fd;
    auto ec = openListenSocket(endpoint.protocol(), fd);
    if (ec) {
        // No IPv6 on this host: IPv4 alone.
        endpoint = tcp::endpoint(tcp::v4(), port);
        ec = openListenSocket(endpoint.protocol(), fd);
    }
    const char* step = "socket";
    if (!ec) {
        step = "setsockopt";
        const int on = 1;
        if (::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ec = lastError();
    }
    if (!ec) {
        step = "bind";
        if (::bind(fd.fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
            ec = lastError();
        }
    }
    if (!ec) {
        step = "listen";
        if (::listen(fd.fd, asio::socket_base::max_listen_connections) != 0) ec = lastError();
    }
    if (!ec) {
        step = "socket";
        ec = adoptListener(acceptor, endpoint.protocol(), fd.release());
    }
    if (ec && failedStep) *failedStep = step;
    return ec;
}

boost::system::error_code bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                        const char** failedStep) {
    const char* step = "setsockopt";
    boost::system::error_code ec;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
        step = "bind";
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        step = "listen";
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        if (failedStep) *failedStep = step;
    }
    return ec;
}

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

tcp::acceptor listenAll(asio::io_context& loop, unsigned short port) {
    tcp::acceptor acceptor(loop);
    const char* step = "";
    if (const auto ec = listenOn(acceptor, port, &step)) {
        throw std::runtime_error(fmt::format("listen tcp :{}: {}: {}", port, step, ec.message()));
    }
    return acceptor;
}

std::optional<tcp::acceptor> adoptPassedSocket(asio::io_context& loop,
                                               const PassedVariables& passed) {
    const std::string& pid = passed.pid;
    const std::string& fds = passed.fds;
    // Checks LISTEN_PID, so that variables inherited from a parent that was itself
    // activated are not taken for ours; sets the descriptors close-on-exec.
    const int count = sd_listen_fds(1);
    if (count == 0) return std::nullopt;
    if (count < 0) {
        // sd_listen_fds takes a count of 0 for a malformed one; nothing passed is no fault.
        if (fds == "0") return std::nullopt;
        throw std::runtime_error(fmt::format("socket activation: LISTEN_PID={} LISTEN_FDS={}: {}",
                                             pid, fds, std::strerror(-count)));
    }
    if (count != 1) {
        throw std::runtime_error(
            fmt::format("socket activation: LISTEN_FDS={}: one listening socket expected", fds));
    }
    const auto family = tcpListenerFamily(SD_LISTEN_FDS_START);
    if (!family) {
        throw std::runtime_error(fmt::format(
            "socket activation: descriptor {} is not a listening TCP socket", SD_LISTEN_FDS_START));
    }

    tcp::acceptor acceptor(loop);
    boost::system::error_code ec;
    acceptor.assign(*family == AF_INET6 ? tcp::v6() : tcp::v4(), SD_LISTEN_FDS_START, ec);
    if (ec) {
        throw std::runtime_error(
            fmt::format("socket activation: descriptor {}: {}", SD_LISTEN_FDS_START, ec.message()));
    }
    return acceptor;
}

}  // namespace relay::net
