#pragma once
// Writing a response to its connection within the write limit, and the log line of one
// that did not get out whole. Internal to the server.
#include <boost/asio/awaitable.hpp>

#include <cstddef>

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
boost::asio::awaitable<bool> writeResponse(Connection& c, const Response& response,
                                           const ResponseFraming& framing,
                                           Clock::time_point writeDeadline,
                                           std::size_t* sentBytes = nullptr);

}  // namespace relay::http
