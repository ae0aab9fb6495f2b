// Arguments separated by NUL bytes go through the parser. Whatever it accepts must
// survive a round trip through its canonical spelling; whatever it rejects must be
// one of the documented message forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isDocumentedMessage(const std::string& message) {
    if (message.empty()) return true;  // help
    // Names and values are the user's own bytes and appear as they are, newlines too.
    return startsWith(message, "flag provided but not defined: -") ||
           startsWith(message, "flag needs an argument: -") ||
           startsWith(message, "bad flag syntax: -") ||
           (startsWith(message, "invalid value \"") &&
            message.find("\" for flag -") != std::string::npos &&
            (message.ends_with(": invalid syntax") || message.ends_with(": value out of range")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && args.size() < 32) {
        const auto end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }

    const auto result = relay::parseCommandLine(args);
    if (const auto* stop = std::get_if<relay::CommandLineStop>(&result)) {
        if (!isDocumentedMessage(stop->message)) __builtin_trap();
        return 0;
    }
    const auto& options = std::get<relay::Options>(result);
    std::vector<std::string> canonical{"-http=" + std::to_string(options.httpPort), "--timeout",
                                       std::to_string(options.timeout)};
    for (const auto port : options.kestrunePorts.values()) {
        canonical.push_back("-port=" + std::to_string(port));
    }
    const auto again = relay::parseCommandLine(canonical);
    const auto* reparsed = std::get_if<relay::Options>(&again);
    if (reparsed == nullptr || reparsed->httpPort != options.httpPort ||
        reparsed->timeout != options.timeout ||
        reparsed->kestrunePorts.values() != options.kestrunePorts.values()) {
        __builtin_trap();
    }
    return 0;
}
