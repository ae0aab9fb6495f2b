#pragma once
// Turns one HTTP request into one worker exchange and the worker's reply into the
// HTTP response.
#include <boost/asio/awaitable.hpp>

#include "http/handler.hpp"
// Whoever serves the handler also starts the drains of the holds an earlier process left.
#include "relay/late_reply.hpp"
#include "relay/relay_settings.hpp"

namespace relay {

boost::asio::awaitable<http::Response> relayHandler(http::Request& r,
                                                    const RelaySettings& settings);

// relayHandler bound to its settings, ready for the router's root.
http::Handler makeRelayHandler(const RelaySettings& settings);

}  // namespace relay
