#pragma once
// One exchange with a worker: the request goes out on a connection to port p, the
// reply comes back on a connection the worker opens to the reply port p + 1. Both
// messages are opaque bytes ended by the sender's close.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "errors.hpp"
#include "memory_budget.hpp"
#include "relay/expiry.hpp"

namespace relay {

using boost::asio::ip::tcp;
using boost::system::error_code;

// A TCP port number that can be listened on or connected to (1 to 65535).
bool isValidPort(std::int64_t port);

// Opens `ln` on p + 1 on every local interface. SO_REUSEADDR lets the next request
// on the same worker re-open it at once, whatever the last one left in TIME_WAIT.
error_code openReplyListener(tcp::acceptor& ln, std::int64_t p);

enum class SendResult {
    sent,          // the whole request, then a clean end of stream
    notConnected,  // nothing reached the worker
    broken,        // the worker may hold part of it, ended by a reset
};

// Connects `conn` to the worker at 127.0.0.1:p and writes the whole request, within
// `bound`: a worker whose listen queue is full, or that stops reading, cannot hold a
// request for ever. Only a request written whole ends with a clean close; any other
// outcome resets the connection, so the worker can never take a truncated request
// for a complete one. With `mayReachItself` (p lies in the kernel's range for outgoing
// ports) a connection whose two ends are one socket counts as refused: with no worker
// listening, the kernel can connect a socket to itself.
// Why a request never reached its worker.
struct ConnectFailure {
    std::string reason;     // such as "connection refused"
    bool timedOut = false;  // the bound passed while connecting
    bool local = false;     // this host ran out of something (descriptors, ports, memory)
};
// With `failure`, a request that never reached the worker says why there.
boost::asio::awaitable<SendResult> sendRequest(tcp::socket& conn, std::int64_t p,
                                               const std::string& body,
                                               std::chrono::steady_clock::duration bound,
                                               bool mayReachItself = false,
                                               ConnectFailure* failure = nullptr);

// True when a peer address is this host: a loopback address (IPv4, IPv6 or IPv4-mapped),
// or the very address the connection was accepted on.
bool isThisHost(const boost::asio::ip::address& peer, const boost::asio::ip::address& local);

// The reply side waits are bounded by `expiry`: once it has passed, the operation in
// flight and every later one end with Error::boundPassed, leaving everything as it was so
// that a later call (a drain with a new expiry) carries on where they stopped.

// Accepts the worker's reply connection into `rConn`. Connections from other hosts
// are closed unread, logged, and the wait goes on.
boost::asio::awaitable<error_code> acceptReply(tcp::acceptor& ln, tcp::socket& rConn,
                                               std::int64_t p, Expiry& expiry);

// Reads `rConn` to the end of the stream, appending to `rBody`, whose memory is charged
// to `charge` as it grows. A reply larger than the charge could ever hold fails with
// Error::bodyTooLarge; one it cannot hold while others hold the budget, with
// Error::budgetExhausted.
boost::asio::awaitable<error_code> readReply(tcp::socket& rConn, std::string& rBody,
                                             MemoryCharge& charge,
                                             Expiry& expiry);

// Reads `rConn` to the end of the stream, keeping nothing but the count of bytes read.
boost::asio::awaitable<error_code> discardReply(tcp::socket& rConn, std::size_t& count,
                                                Expiry& expiry);

}  // namespace relay
