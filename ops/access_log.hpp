#pragma once
// The access log: one line per request, so that every payment can be matched against the
// client's own records (by the request id the HTTP server gives; the worker never sees it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/server_observer.hpp"

namespace relay::ops {

// The environment variable that switches the access log on ("1") or off ("0", empty).
inline constexpr const char* accessLogVariable = "KESTRUNE_RELAY_ACCESS_LOG";
// Whether `value` of that variable switches the log on; nothing when it is neither.
std::optional<bool> parseAccessLogSwitch(std::string_view value);

// The balancers whose X-Forwarded-For the access log believes: their addresses, separated
// by commas or spaces. From anyone else the field is a client's own claim, and ignored.
inline constexpr const char* trustedProxiesVariable = "KESTRUNE_RELAY_TRUSTED_PROXIES";
using TrustedProxies = std::vector<boost::asio::ip::address>;
// Nothing when a part is no IP address.
std::optional<TrustedProxies> parseTrustedProxies(std::string_view text);
// The client a trusted proxy passed on: with `peer` trusted, the last address of
// `forwardedFor` that is not itself a trusted proxy (each proxy appends the one it saw;
// what comes before it, the client may have written). Nothing when the peer is not
// trusted, or the field names no address.
std::optional<boost::asio::ip::address> forwardedClient(const boost::asio::ip::address& peer,
                                                        std::string_view forwardedFor,
                                                        const TrustedProxies& trusted);

struct AccessRecord {
    std::string_view requestId;
    std::string_view client;  // address:port
    std::string_view forwardedFor;  // the address a trusted proxy passed on; empty: none
    std::string_view method;
    std::string_view path;
    int status = 0;
    std::size_t bytesIn = 0;   // of the request body
    std::size_t bytesOut = 0;  // of the response, head included, that got out
    std::int64_t workerPort = 0;  // none: 0
    std::chrono::steady_clock::duration portWait{};
    std::chrono::steady_clock::duration exchange{};
    std::chrono::steady_clock::duration total{};
    std::string_view outcome;
    // With a key: the line ends with it, always quoted, and whether the response replays.
    std::optional<std::string_view> idempotencyKey;
    bool replayed = false;
};

// The record as logfmt: key=value pairs, a value quoted when it holds a space, a quote,
// an equals sign or a byte outside printable ASCII, which is escaped.
std::string accessLine(const AccessRecord& record);

// The line of a request as the HTTP server records it, with the client a trusted proxy
// passed on beside the peer.
std::string accessLine(const http::RequestRecord& request, const TrustedProxies& trusted = {});

}  // namespace relay::ops
