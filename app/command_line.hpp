#pragma once
// The service's command line: -http, -timeout and the repeatable -port.
// Parsing is a pure function of the arguments so that every rule can be tested
// without a process; only main prints and exits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relay {

// The ordered list of worker ports built from repeated -port options.
class intSlice {
public:
    // Appends one decimal value; on failure returns the conversion error's
    // description and leaves the list unchanged.
    std::optional<std::string> Set(std::string_view text);
    std::string String() const;

    const std::vector<std::int64_t>& values() const { return values_; }

private:
    std::vector<std::int64_t> values_;
};

struct Options {
    std::int64_t httpPort = 8080;
    std::int64_t timeout = 20;
    intSlice kestrunePorts;
    bool httpGiven = false;  // -http was on the command line
};

// Parsing stopped: `message` is the error line to print before the usage listing,
// empty when help was asked for. Either way the process exits with status 2. With
// `version`, the command line was whole and asked for the version: it is printed and
// the process exits with status 0.
struct CommandLineStop {
    std::string message;
    bool version = false;
};

using CommandLineResult = std::variant<Options, CommandLineStop>;

// `args` excludes the program name.
CommandLineResult parseCommandLine(const std::vector<std::string>& args);

// The usage listing, ending in a newline.
std::string usageText(std::string_view programName);

// Integer conversions behind the options, exposed for tests.
// Base from the prefix: "0x"/"0X" hexadecimal, a leading "0" octal, else decimal.
std::variant<std::int64_t, std::string> parseIntAnyBase(std::string_view text);
std::variant<std::int64_t, std::string> parseIntDecimal(std::string_view text);

// Text between double quotes with special characters escaped.
std::string quote(std::string_view text);

}  // namespace relay
