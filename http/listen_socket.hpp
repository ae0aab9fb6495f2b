#pragma once
// Socket activation: a service manager that keeps the listening socket open across
// restarts passes it in (LISTEN_PID, LISTEN_FDS, descriptors from 3 on), so that
// clients arriving while one relay process stops and the next starts wait in the
// kernel's accept queue instead of being refused.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace relay::http {

// The passed socket as an acceptor on `loop`, or nothing when none was passed to this
// process (LISTEN_PID unset or naming another process, or LISTEN_FDS=0). Throws
// std::runtime_error when what was passed cannot be served: other than one descriptor,
// or one that is not a listening TCP socket. The variables are removed from the
// environment in every case, and the descriptor is closed on exec: neither is meant for
// a program the relay might start.
std::optional<boost::asio::ip::tcp::acceptor> adoptPassedSocket(boost::asio::io_context& loop);

}  // namespace relay::http
