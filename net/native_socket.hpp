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
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// Whether a TCP connect that reported EINPROGRESS has ended, asked of the kernel without
// waiting: a connect over loopback usually completes within the call that began it, and
// then no wait for writability is needed. `ec` is the connect's failure when it failed.
bool connectEnded(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& to,
                  boost::system::error_code& ec);

// One send of what the kernel takes of `bytes` now, or one receive of what has come into
// `room`, never waiting: would_block when nothing can go or nothing has come, eof at the end
// of the stream. An operation that can end at once ends here, without the trip through the
// loop that Asio's own makes even when it ends at once (a post of its completion, and a look
// of the loop before the completion runs).
std::size_t sendNow(boost::asio::ip::tcp::socket& socket, boost::asio::const_buffer bytes,
                    boost::system::error_code& ec);
// The same for `count` buffers in order, in one sendmsg.
std::size_t sendNow(boost::asio::ip::tcp::socket& socket, const boost::asio::const_buffer* buffers,
                    std::size_t count, boost::system::error_code& ec);
std::size_t receiveNow(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer room,
                       boost::system::error_code& ec);

// Starts a connect of `socket` (open) to `to` and asks the kernel again at once: whether it
// has ended, with `ec` its failure if it failed. Over loopback the handshake is usually done
// by then, and the caller goes on with no wait and no trip through the loop.
bool connectNow(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& to,
                boost::system::error_code& ec);

// Connects `socket` (open) to `to`, as async_connect does, with its completion `void(error_code)`,
// but asks the kernel again at once before it waits: over loopback the handshake is done by
// then, and the wait for writability (an epoll_ctl and a wake-up) and Asio's check after it
// (a poll and a getsockopt) are spared. A wait it still needs is cancelled as async_connect's
// would be (terminal cancellation, through the handler's slot).
template <typename Token>
auto asyncConnect(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& to,
                  Token&& token) {
    enum class Step { start, waiting, ended };
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        [&socket, to, step = Step::start, result = boost::system::error_code()](
            auto& self, boost::system::error_code waited = {}) mutable {
            if (step == Step::ended) return self.complete(result);
            if (step == Step::waiting && waited) return self.complete(waited);
            bool ended = connectEnded(socket, to, result);
            if (!ended && step == Step::start) ended = connectEnded(socket, to, result);
            if (ended) {
                const bool fromInitiation = step == Step::start;
                step = Step::ended;
                // Never completed from within the call that started it.
                if (fromInitiation) return boost::asio::post(socket.get_executor(), std::move(self));
                return self.complete(result);
            }
            step = Step::waiting;
            socket.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
        },
        token, socket);
}

}  // namespace relay::net
