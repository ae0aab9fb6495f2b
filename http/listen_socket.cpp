/*
 * Gives an event loop its listening TCP acceptor, either by opening a port itself or by taking
 * over descriptor 3 from the process that started it. Opening goes through socket, options, bind
 * and listen in that order, with one error code carried along so that the first failure skips the
 * rest. The wrapper for a configured port turns that error and the name of the failed step into an
 * exception. Taking over reads the activation variables, checks that they are meant for this
 * process, and checks the descriptor before wrapping it; an empty result means nothing was passed.
 */
#include "http/listen_socket.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::http {
namespace {

// Where passed descriptors begin (SD_LISTEN_FDS_START).
constexpr int firstPassedFd = 3;

// The whole text as a decimal number, or nothing.
std::optional<unsigned long long> decimal(std::string_view text) {
    unsigned long long value = 0;
    // For an unsigned type from_chars takes no sign or leading space, and reports overflow in
    // `ec`. Comparing `end` rejects trailing text: "3x" stops after the 3 and yields nothing.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int intOption(int fd, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    // -1 equals none of the values the caller compares with, so a failed query counts as a
    // mismatch.
    return getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

// The address family when `fd` is a listening TCP socket over IPv4 or IPv6.
std::optional<int> tcpListenerFamily(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
    if (intOption(fd, SO_TYPE) != SOCK_STREAM || intOption(fd, SO_PROTOCOL) != IPPROTO_TCP ||
        intOption(fd, SO_ACCEPTCONN) != 1) {
        return std::nullopt;
    }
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
        // Both a failed open and a refused option lead here; only the latter leaves a socket to
        // close before the IPv4 open.
        if (acceptor.is_open()) acceptor.close(ec);
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(endpoint.protocol(), ec);
    }
    if (!ec) {
        step = "setsockopt";
        // Must come before bind: it lets a restarted server take the port while old connections
        // are still in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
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

tcp::acceptor listenAll(asio::io_context& loop, std::int64_t port) {
    // Checked before the narrowing cast, which would turn 65536 into 0. Port 0 itself passes, and
    // the kernel then picks a free port.
    if (port < 0 || port > 65535) {
        throw std::runtime_error(fmt::format("listen tcp :{}: invalid port", port));
    }
    tcp::acceptor acceptor(loop);
    const char* step = "";
    if (const auto ec = listenOn(acceptor, static_cast<unsigned short>(port), &step)) {
        throw std::runtime_error(fmt::format("listen tcp :{}: {}: {}", port, step, ec.message()));
    }
    return acceptor;
}

// Done by hand rather than with sd_listen_fds(3): the protocol is two environment
// variables and one descriptor, fewer lines than a new library dependency costs.
std::optional<tcp::acceptor> adoptPassedSocket(asio::io_context& loop) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    const auto pid = decimal(pidText ? pidText : "");
    // Copied, since the unsetenv calls below may invalidate the pointer from getenv.
    const std::string fds = fdsText ? fdsText : "";
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");

    // Variables inherited from a parent that was itself activated are not ours.
    if (!pid || *pid != static_cast<unsigned long long>(getpid())) return std::nullopt;
    const auto count = decimal(fds);
    // An empty optional equals neither 0 nor 1, so a missing or unreadable count ends in the
    // exception below, as "2" does.
    if (count == 0ULL) return std::nullopt;
    if (count != 1ULL) {
        throw std::runtime_error(
            fmt::format("socket activation: LISTEN_FDS={}: one listening socket expected", fds));
    }
    const auto family = tcpListenerFamily(firstPassedFd);
    if (!family) {
        throw std::runtime_error(fmt::format(
            "socket activation: descriptor {} is not a listening TCP socket", firstPassedFd));
    }
    // Keeps programs this process executes from inheriting the listener.
    fcntl(firstPassedFd, F_SETFD, fcntl(firstPassedFd, F_GETFD) | FD_CLOEXEC);

    tcp::acceptor acceptor(loop);
    boost::system::error_code ec;
    acceptor.assign(*family == AF_INET6 ? tcp::v6() : tcp::v4(), firstPassedFd, ec);
    if (ec) {
        throw std::runtime_error(
            fmt::format("socket activation: descriptor {}: {}", firstPassedFd, ec.message()));
    }
    return acceptor;
}

}  // namespace relay::http
