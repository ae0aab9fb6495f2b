#pragma once
// Turns one HTTP request into one worker exchange and the worker's reply into the
// HTTP response.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "http/server.hpp"
#include "relay/port_pool.hpp"
#include "relay/port_rules.hpp"
#include "relay/port_state.hpp"

namespace relay {

struct RelaySettings {
    PortPool& ports;
    std::int64_t timeout;  // seconds to wait for a worker's reply
    MemoryBudget* budget;  // replies are charged here; none: no limit
    PortState* portState;  // where held ports are recorded; none: nowhere
    EphemeralRange ephemeral;
};

using Clock = std::chrono::steady_clock;

// The longest a request can spend in relayHandler once its body has been read: the wait
// for a port, the send and the reply wait.
Clock::duration longestHandling(std::int64_t timeout);
// The longest an exchange can keep its port once it has it: the send, the reply wait and
// the drain of a late reply.
Clock::duration longestExchange(std::int64_t timeout);

boost::asio::awaitable<void> relayHandler(http::ResponseWriter& w, http::Request& r,
                                          const RelaySettings& settings);

// Exchanges not yet settled, drains included: a stopping relay waits for them, since
// each holds a worker's port and may still receive a payment's reply.
std::size_t exchangesInFlight();

// relayHandler bound to its settings, ready for the router's root.
http::Handler makeRelayHandler(const RelaySettings& settings);

// For each port that an earlier process's exchange may still get a reply on: takes it out
// of the pool and listens on its reply port until that hold has passed, discarding what
// comes, then gives it back. Runs on `executor`; counted among the exchanges in flight.
void drainInheritedHolds(const boost::asio::any_io_executor& executor,
                         const RelaySettings& settings);

}  // namespace relay
