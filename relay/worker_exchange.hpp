#pragma once
// One exchange with a worker: the request goes out on a connection to port p, the
// reply comes back on a connection the worker opens to the reply port p + 1. Both
// messages are opaque bytes ended by the sender's close.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace relay {

using boost::asio::ip::tcp;
using boost::system::error_code;

// A TCP port number that can be listened on or connected to (1 to 65535).
bool isValidPort(std::int64_t port);

// Opens `ln` on p + 1 on every local interface. SO_REUSEADDR lets the next request
// on the same worker re-open it at once, whatever the last one left in TIME_WAIT.
error_code openReplyListener(tcp::acceptor& ln, std::int64_t p);

// Cancels whatever `socket` is doing once `bound` has run out: a worker whose listen
// queue is full, or that stops reading, cannot hold a request for ever.
class Watchdog {
public:
    Watchdog(tcp::socket& socket, std::chrono::steady_clock::duration bound);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    boost::asio::steady_timer timer_;
};

// Connects `conn` to the worker at 127.0.0.1:p.
boost::asio::awaitable<error_code> connectWorker(tcp::socket& conn, std::int64_t p);

// Writes the whole request, then closes `conn` fully whatever the outcome.
boost::asio::awaitable<error_code> sendRequest(tcp::socket& conn, const std::string& body);

// True when a peer address is this host: a loopback address (IPv4, IPv6 or IPv4-mapped),
// or the very address the connection was accepted on.
bool isThisHost(const boost::asio::ip::address& peer, const boost::asio::ip::address& local);

// Accepts the worker's reply connection into `rConn`. Connections from other hosts
// are closed unread, logged, and the wait goes on.
boost::asio::awaitable<error_code> acceptReply(tcp::acceptor& ln, tcp::socket& rConn,
                                               std::int64_t p);

// Reads `rConn` to the end of the stream into `rBody`.
boost::asio::awaitable<error_code> readReply(tcp::socket& rConn, std::string& rBody);

}  // namespace relay
