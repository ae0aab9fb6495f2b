#include "ops/operators.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "net/listen_socket.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::ops {

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hostText = text.substr(0, colon);
    const auto portText = text.substr(colon + 1);

    // A number past 65535 is out of the type's range, and refused as any other that is no
    // port; which port it may be is for the port rules.
    unsigned short port = 0;
    const auto* portEnd = portText.data() + portText.size();
    const auto parsed = std::from_chars(portText.data(), portEnd, port);
    if (portText.empty() || parsed.ec != std::errc{} || parsed.ptr != portEnd) return std::nullopt;
    ListenAddress address;
    address.port = port;
    if (hostText.empty()) return address;

    boost::system::error_code ec;
    if (hostText.front() == '[') {
        if (hostText.size() < 2 || hostText.back() != ']') return std::nullopt;
        const auto v6 = asio::ip::make_address_v6(
            std::string(hostText.substr(1, hostText.size() - 2)), ec);
        if (ec) return std::nullopt;
        address.host = v6;
        return address;
    }
    // Only a literal: a name would be resolved once at start and could mean another host.
    const auto v4 = asio::ip::make_address_v4(std::string(hostText), ec);
    if (ec) return std::nullopt;
    address.host = v4;
    return address;
}

std::string describe(const ListenAddress& address) {
    if (!address.host) return fmt::format(":{}", address.port);
    // The brackets keep the address's colons apart from the port's, so parseListenAddress can read
    // the text back.
    if (address.host->is_v6()) return fmt::format("[{}]:{}", address.host->to_string(), address.port);
    return fmt::format("{}:{}", address.host->to_string(), address.port);
}

tcp::acceptor listenForOperators(asio::io_context& loop, const ListenAddress& address) {
    tcp::acceptor acceptor(loop);
    const char* step = "socket";
    boost::system::error_code ec;
    if (!address.host) {
        ec = net::listenOn(acceptor, address.port, &step);
    } else {
        const tcp::endpoint endpoint(*address.host, address.port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec && endpoint.protocol() == tcp::v6()) {
            step = "setsockopt";
            acceptor.set_option(asio::ip::v6_only(true), ec);
        }
        if (!ec) ec = net::bindAndListen(acceptor, endpoint, &step);
    }
    if (ec) {
        throw std::runtime_error(
            fmt::format("listen tcp {}: {}: {}", describe(address), step, ec.message()));
    }
    return acceptor;
}

Readiness readiness(bool stopping, const PortCounts& ports, std::size_t draining) {
    if (stopping) return {503, "stopping: finishing what is in flight, taking nothing new\n"};
    const auto states = portStates(ports, draining);
    // A leased port whose worker was seen gone takes no further payment. Which of the
    // leased ones drain is not known here: only more live ones than drains make one busy.
    const auto liveLeased = ports.leased - std::min(ports.leased, ports.leasedWithoutListener);
    if (states.free > 0 || liveLeased > states.draining) {
        return {200, "ready\n"};
    }
    if (ports.free + ports.leased == 0) return {503, "every kestrune port is set aside\n"};
    if (ports.leasedWithoutListener > 0) {
        return {503,
                "every kestrune port is set aside, held for a late reply or without a listener\n"};
    }
    return {503, "every kestrune port is set aside or held for a late reply\n"};
}

namespace {

http::Response textResponse(int status, std::string body, const char* contentType) {
    auto response = http::statusOnly(status);
    response.headers.emplace_back("Content-Type", contentType);
    // What a scrape or a probe saw must not be served again from a cache.
    response.headers.emplace_back("Cache-Control", "no-store");
    response.body = std::move(body);
    return response;
}

}  // namespace

http::Handler makeOperatorsHandler(OperatorsSources sources) {
    return [sources = std::move(sources)](http::Request& r) -> asio::awaitable<http::Response> {
        auto path = r.target();
        path = path.substr(0, path.find('?'));
        const bool read = r.method() == "GET" || r.method() == "HEAD";
        if (read && path == "/metrics" && sources.metrics) {
            co_return textResponse(200, sources.metrics->scrape(),
                                   "text/plain; version=0.0.4; charset=utf-8");
        }
        if (read && path == "/ready") {
            auto answer = readiness(sources.stopping(), sources.ports(),
                                    sources.metrics ? sources.metrics->draining() : 0);
            co_return textResponse(answer.status, std::move(answer.body),
                                   "text/plain; charset=utf-8");
        }
        co_return textResponse(404, "not found\n", "text/plain; charset=utf-8");
    };
}

}  // namespace relay::ops
