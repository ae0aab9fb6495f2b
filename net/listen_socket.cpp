#include "net/listen_socket.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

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

boost::system::error_code listenOn(tcp::acceptor& acceptor, unsigned short port,
                                   const char** failedStep) {
    const char* step = "socket";
    boost::system::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // One dual-stack socket serves IPv4 clients as well.
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
        // No IPv6 on this host: IPv4 alone.
        ec.clear();
        if (acceptor.is_open()) acceptor.close(ec);
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) {
        if (failedStep) *failedStep = step;
        return ec;
    }
    return bindAndListen(acceptor, endpoint, failedStep);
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
