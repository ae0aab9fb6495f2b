#pragma once
// Turns one HTTP request into one worker exchange and the worker's reply into the
// HTTP response.
#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "http/server.hpp"
#include "relay/port_pool.hpp"

namespace relay {

struct RelaySettings {
    PortPool& ports;
    std::int64_t timeout;  // seconds to wait for a worker's reply
    MemoryBudget* budget;  // replies are charged here; none: no limit
};

boost::asio::awaitable<void> relayHandler(http::ResponseWriter& w, http::Request& r,
                                          const RelaySettings& settings);

// Exchanges not yet settled, drains included: a stopping relay waits for them, since
// each holds a worker's port and may still receive a payment's reply.
std::size_t exchangesInFlight();

// relayHandler bound to the pool and the reply wait, ready for the router's root.
http::Handler makeRelayHandler(PortPool& ports, std::int64_t timeout, MemoryBudget* budget);

}  // namespace relay
