#pragma once
// Listening sockets: the HTTP port, the reply ports, and the socket a service manager
// passes in.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace relay::net {

// Opens `acceptor` listening on `port` of every local interface: one dual-stack socket,
// or IPv4 alone on a host without IPv6. SO_REUSEADDR lets a port be listened on again at
// once, whatever its last connections left in TIME_WAIT. On failure the acceptor is
// closed and `failedStep` names the call that failed ("socket", "setsockopt", "bind",
// "listen").
boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor, unsigned short port,
                                   const char** failedStep = nullptr);

// The rest of listenOn for an `acceptor` already open for `endpoint`'s protocol: reuse,
// bind, listen; closed on failure, with `failedStep` named.
boost::system::error_code bindAndListen(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& endpoint,
                                        const char** failedStep = nullptr);

// A dual-stack listener sees IPv4 peers as IPv4-mapped IPv6 addresses: the IPv4 address
// itself for those, any other address as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// The HTTP listener on `port` (0: the kernel chooses). Throws std::runtime_error with a
// description such as "listen tcp :8080: bind: ...".
boost::asio::ip::tcp::acceptor listenAll(boost::asio::io_context& loop, unsigned short port);

// Socket activation: a service manager that keeps the listening socket open across
// restarts passes it in (LISTEN_PID, LISTEN_FDS, descriptors from 3 on), so that
// clients arriving while one relay process stops and the next starts wait in the
// kernel's accept queue instead of being refused.
//
// The passed socket as an acceptor on `loop`, or nothing when none was passed to this
// process (LISTEN_PID unset or naming another process, or LISTEN_FDS=0). Throws
// std::runtime_error when what was passed cannot be served: other than one descriptor,
// one that is not a listening TCP socket, or variables sd_listen_fds(3) cannot read. The
// variables are removed from the environment in every case, and the descriptor is closed
// on exec: neither is meant for a program the relay might start.
//
// `passed` holds the two variables as start-up read them, for the messages to quote:
// sd_listen_fds reads them again itself, then removes them.
struct PassedVariables {
    std::string pid;  // LISTEN_PID, empty when unset
    std::string fds;  // LISTEN_FDS, empty when unset
};
std::optional<boost::asio::ip::tcp::acceptor> adoptPassedSocket(boost::asio::io_context& loop,
                                                                const PassedVariables& passed);

}  // namespace relay::net
