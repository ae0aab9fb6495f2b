#include "relay/relay_log.hpp"

#include "base/log.hpp"
#include "relay/durations.hpp"

namespace relay {

void logShortage(LineRate* rate, const std::string& line, std::string_view requestId) {
    if (!rate) return logLine(line, requestId);
    if (const auto held = rate->admit(Clock::now())) {
        if (*held == 0) return logLine(line, requestId);
        logLine(fmt::format("{} ({} more since the last such line)", line, *held), requestId);
    }
}

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace relay
