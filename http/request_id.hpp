#pragma once
// The request id that names a request to its client (`X-Request-Id`) and in the records of
// whoever watches the server, so that the client's, the server's and the handler's own
// records can be matched.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace relay::http {

// The longest request id taken from a client.
inline constexpr std::size_t longestRequestId = 128;

// The client's own id when it is one to repeat in a header and a log line (1 to 128
// printable ASCII characters), else a fresh one.
std::string requestIdFor(std::optional<std::string_view> fromClient);
// 128 random bits in hex.
std::string freshRequestId();

}  // namespace relay::http
