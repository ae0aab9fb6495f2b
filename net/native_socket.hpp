#pragma once
// Sockets that the kernel makes non-blocking and close-on-exec in the call that creates
// them, handed to Asio as if Asio had made them non-blocking itself and owned them alone.
//
// Asio, given a descriptor, switches it to non-blocking with one ioctl at its first
// operation, and, since the descriptor may be a duplicate, takes it out of the event loop
// with one epoll_ctl when it closes. Neither is needed for a socket this process made,
// never duplicated and never passes on (close-on-exec, and the relay forks nothing): its
// close takes it out of the loop by itself. An exchange makes three such sockets (the
// reply listener, the connection to the worker, the accepted reply connection).
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace relay::net {

// Opens `socket` for `protocol`, non-blocking and close-on-exec, registered with its loop.
boost::system::error_code openSocket(boost::asio::ip::tcp::socket& socket,
                                     const boost::asio::ip::tcp& protocol);

// Hands `fd`, a socket of `protocol` made by this process with SOCK_NONBLOCK and
// SOCK_CLOEXEC, to `acceptor`, which must be closed; `fd` is the acceptor's from then on,
// or closed on failure.
boost::system::error_code adoptListener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp& protocol, int fd);

// Takes the first connection in `listener`'s queue into `socket` (closed), non-blocking and
// close-on-exec, with its far end in `peer`; would_block when the queue is empty, at once on
// a listener that is non-blocking in the kernel (listenOn's are).
boost::system::error_code acceptWaiting(boost::asio::ip::tcp::acceptor& listener,
                                        boost::asio::ip::tcp::socket& socket,
                                        boost::asio::ip::tcp::endpoint& peer);

}  // namespace relay::net
