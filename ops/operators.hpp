#pragma once
// The operators' listener: the metrics and the readiness of the relay, on a port of its
// own that never reaches a worker. Off unless KESTRUNE_RELAY_METRICS names where to listen.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "ops/metrics.hpp"

namespace relay::ops {

inline constexpr const char* metricsVariable = "KESTRUNE_RELAY_METRICS";

// HOST:PORT, where HOST is an IPv4 address, an IPv6 address in brackets, or nothing for
// every interface.
struct ListenAddress {
    std::optional<boost::asio::ip::address> host;
    unsigned short port = 0;
};
std::optional<ListenAddress> parseListenAddress(std::string_view text);
std::string describe(const ListenAddress& address);

// Listening on `address`. Throws std::runtime_error such as
// "listen tcp 127.0.0.1:9464: bind: Address already in use".
boost::asio::ip::tcp::acceptor listenForOperators(boost::asio::io_context& loop,
                                                  const ListenAddress& address);

// What GET /ready answers: 200 while the relay serves and has a port with a live worker
// that can take a payment (free, or busy with one that will end); 503 with the reason
// otherwise: from the first moment of a stop, so that a balancer stops sending before the
// drain, and while every port is set aside, held for a late reply (`draining` of the
// leased ones) or without a listener, when every payment would get 503 or fail.
struct Readiness {
    int status = 200;
    std::string body;
};
Readiness readiness(bool stopping, const PortCounts& ports, std::size_t draining = 0);

struct OperatorsSources {
    const Metrics* metrics = nullptr;
    std::function<bool()> stopping;
    std::function<PortCounts()> ports;
};

// GET (or HEAD) /metrics and /ready; anything else is 404. No request body is read.
http::Handler makeOperatorsHandler(OperatorsSources sources);

}  // namespace relay::ops
