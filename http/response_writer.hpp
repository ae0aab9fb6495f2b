#pragma once
// Writing a response to its connection within the write limit, and the log line of one
// that did not get out whole. Internal to the server.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "http/clock.hpp"
#include "http/connection.hpp"
#include "http/response.hpp"

namespace relay::http {

// Writes a response and reports whether all of it went out by `writeDeadline`. A
// response that did not is logged with how much of it was sent, why, and what it
// carried, so that what a client was owed and never got can be reconciled:
// that includes a response to a client that reset its connection (nothing is written)
// or had ended its stream and turns out to be gone (its host refuses the bytes).
// With `sentBytes`, how many bytes got out is stored there.
// What the kernel tells of a connection's sent bytes, and whether the client's host has
// them all, a pure decision so that each case can be tested: `closed`, the connection
// is gone (its client reset it); `unacknowledged`, the bytes queued and not yet
// acknowledged; `acknowledged`, every byte the client's host has acknowledged since the
// connection began, where the kernel counts them. A client that closes with the
// response unread resets the connection the moment it closes, after its host has
// acknowledged every byte: the response got out whole, and the reset says nothing of
// it.
struct SendQueue {
    bool closed = false;
    std::uint64_t unacknowledged = 0;
    std::optional<std::uint64_t> acknowledged;
};
enum class Receipt { whole, pending, lost };
Receipt receiptOf(const SendQueue& queue, std::uint64_t written);

boost::asio::awaitable<bool> writeResponse(Connection& c, const Response& response,
                                           const ResponseFraming& framing,
                                           Clock::time_point writeDeadline,
                                           std::size_t* sentBytes = nullptr);

}  // namespace relay::http
