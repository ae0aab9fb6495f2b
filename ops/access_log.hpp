#pragma once
// The access log: one line per request, so that every payment can be matched against
// the client's and the worker's own records (by the request id the HTTP server gives).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/server_observer.hpp"

namespace relay::ops {

// The environment variable that switches the access log on ("1") or off ("0", empty).
inline constexpr const char* accessLogVariable = "KESTRUNE_RELAY_ACCESS_LOG";
// Whether `value` of that variable switches the log on; nothing when it is neither.
std::optional<bool> parseAccessLogSwitch(std::string_view value);

struct AccessRecord {
    std::string_view requestId;
    std::string_view client;  // address:port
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
};

// The record as logfmt: key=value pairs, a value quoted when it holds a space, a quote,
// an equals sign or a byte outside printable ASCII, which is escaped.
std::string accessLine(const AccessRecord& record);

// The line of a request as the HTTP server records it.
std::string accessLine(const http::RequestRecord& request);

}  // namespace relay::ops
