#pragma once
// The access log: one line per request, so that every payment can be matched against
// the client's and the worker's own records, and the request id that ties them together.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay::ops {

// The environment variable that switches the access log on ("1") or off ("0", empty).
inline constexpr const char* accessLogVariable = "KESTRUNE_RELAY_ACCESS_LOG";
// Whether `value` of that variable switches the log on; nothing when it is neither.
std::optional<bool> parseAccessLogSwitch(std::string_view value);

// The longest request id taken from a client.
inline constexpr std::size_t longestRequestId = 128;

// The client's own id when it is one to repeat in a header and a log line (1 to 128
// printable ASCII characters), else a fresh one.
std::string requestIdFor(std::optional<std::string_view> fromClient);
// 128 random bits in hex.
std::string freshRequestId();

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

}  // namespace relay::ops
