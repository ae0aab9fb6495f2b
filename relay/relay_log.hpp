#pragma once
// Pieces of the relay's log lines that the handler, the exchange and the drains share.
#include <string>
#include <string_view>

#include "base/line_rate.hpp"

namespace relay {

// A host out of descriptors turns away every request at once, thousands a second: the
// lines say so at the pace `rate` sets, with how many were not logged.
void logShortage(LineRate* rate, const std::string& line, std::string_view requestId = {});

// "Address already in use" as a log line's reason: "address already in use".
std::string lowerFirst(std::string text);

}  // namespace relay
