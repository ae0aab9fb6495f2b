#pragma once
// Pieces of the relay's log lines that the handler, the exchange and the drains share.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/line_rate.hpp"
#include "http/request_id.hpp"

namespace relay {

// A request's id, kept by what outlives the request and logs about it (its exchange, the
// drain of its late reply): held in place, with room for the longest id the server gives,
// so that keeping it allocates nothing. Empty: no request (a hold taken over from an
// earlier process), or a server that gives no ids.
class RequestIdCopy {
  public:
    RequestIdCopy() = default;
    explicit RequestIdCopy(std::string_view id)
        : size_(static_cast<std::uint8_t>(std::min(id.size(), capacity))) {
        std::copy_n(id.data(), size_, bytes_.data());
    }
    operator std::string_view() const { return {bytes_.data(), size_}; }

  private:
    static constexpr std::size_t capacity = http::longestRequestId;
    static_assert(capacity <= UINT8_MAX);
    std::array<char, capacity> bytes_{};
    std::uint8_t size_ = 0;
};

// A host out of descriptors turns away every request at once, thousands a second: the
// lines say so at the pace `rate` sets, with how many were not logged.
void logShortage(LineRate* rate, const std::string& line, std::string_view requestId = {});

// "Address already in use" as a log line's reason: "address already in use".
std::string lowerFirst(std::string text);

}  // namespace relay
