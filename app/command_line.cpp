/*
 * Turns the argument list into filled Options or a CommandLineStop, and renders the usage text.
 * parseCommandLine splits each flag into name and value, then passes the value to parseIntAnyBase
 * or intSlice::Set; both go through convert to parseSigned, which does the digit work. A failure
 * comes back up as text and gets the flag's name added at the top, and the first one ends the
 * reading. Nothing here prints or exits: that is left to the caller.
 */
#include "app/command_line.hpp"

#include <fmt/format.h>

#include <limits>

namespace relay {
namespace {

enum class ConversionFailure { syntax, range };

// The text is quoted, so odd bytes in it show as escapes: "12x" gives: parsing "12x" as a decimal
// integer: invalid syntax.
std::string describe(ConversionFailure failure, std::string_view text, std::string_view as) {
    return fmt::format("parsing {} as {}: {}", quote(text), as,
                       failure == ConversionFailure::syntax ? "invalid syntax"
                                                            : "value out of range");
}

// Parses an optional sign followed by digits of `base` and nothing else.
std::variant<std::int64_t, ConversionFailure> parseSigned(std::string_view text, int base,
                                                          bool allowPrefix) {
    // The sign comes off before the prefix is looked at, so "-0x10" is -16. Only one is taken: in
    // "+-5" the "-" reaches the digit loop and is a syntax error.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // The prefix replaces the caller's base: "0x1F" is 31 and "017" is 15, while "08" fails
    // because 8 is no octal digit. A lone "0" is too short for either branch and stays a plain
    // digit.
    if (allowPrefix) {
        if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        } else if (text.size() >= 2 && text[0] == '0') {
            base = 8;
            text.remove_prefix(1);
        }
    }
    // Catches what is left without digits: an empty text, a lone sign, or a bare "0x".
    if (text.empty()) return ConversionFailure::syntax;

    // Accumulate the magnitude unsigned so that the most negative value fits.
    constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
    // The negative side reaches one further: 9223372036854775808 is accepted after a "-" and out
    // of range without it.
    const std::uint64_t limit = negative ? maxPositive + 1 : maxPositive;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return ConversionFailure::syntax;
        }
        // Letters up to f are decoded whatever the base, so this is what refuses "a" in a decimal
        // number.
        if (digit >= base) return ConversionFailure::syntax;
        // Keep scanning after an overflow: a bad digit later is a syntax error.
        if (!overflow) {
            // Tests before multiplying, since the unsigned product could wrap unnoticed. For the
            // positive limit in base 10, a magnitude of 922337203685477580 may still take a 7, as
            // (limit - 7) / 10 equals it, but with an 8 the quotient is one less and the number
            // overflows.
            if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / base) {
                overflow = true;
            } else {
                magnitude = magnitude * base + digit;
            }
        }
    }
    if (overflow) return ConversionFailure::range;
    if (negative) {
        // The most negative value has no positive counterpart in int64, so it is returned by name
        // instead of being negated.
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

std::variant<std::int64_t, std::string> convert(std::string_view text, bool anyBase) {
    auto result = parseSigned(text, 10, anyBase);
    if (auto* value = std::get_if<std::int64_t>(&result)) return *value;
    return describe(std::get<ConversionFailure>(result), text,
                    anyBase ? "an integer" : "a decimal integer");
}

// Expects text[i] to be 0x80 or above, and leaves i on the last byte used, because the loop in
// quote steps past it. The two bytes C3 A9 are copied together and i moves by one; a lone A9
// becomes \xa9 and i stays.
void appendUtf8OrEscape(std::string& out, std::string_view text, std::size_t& i) {
    // Keeps a well-formed multi-byte UTF-8 sequence as it is; escapes a stray byte.
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    // Bytes above 0xF4 also pass the 0xE0 test in the chain above and would be taken for the start
    // of three bytes.
    if (byte > 0xF4) length = 0;
    // A sequence cut off by the end of the text is not well formed, and the bounds test keeps the
    // loop below from reading past the end.
    bool wellFormed = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
        wellFormed = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (wellFormed) {
        out.append(text.substr(i, length));
        i += length - 1;
    } else {
        out += fmt::format("\\x{:02x}", byte);
    }
}

}  // namespace

std::variant<std::int64_t, std::string> parseIntAnyBase(std::string_view text) {
    return convert(text, true);
}

std::variant<std::int64_t, std::string> parseIntDecimal(std::string_view text) {
    return convert(text, false);
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Control characters without a short escape are written in hex, such as \x1b, so a
                // quoted argument stays on one line.
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", c);
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    appendUtf8OrEscape(out, text, i);
                }
        }
    }
    out += '"';
    return out;
}

// Returns nothing on success and the error text on failure, with the list then unchanged. Each
// call appends, so a repeated -port adds a port. Decimal only: "010" is 10 here but 8 for -http,
// and "0x10" is refused.
std::optional<std::string> intSlice::Set(std::string_view text) {
    auto result = parseIntDecimal(text);
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    values_.push_back(std::get<std::int64_t>(result));
    return std::nullopt;
}

std::string intSlice::String() const { return fmt::format("[{}]", fmt::join(values_, " ")); }

std::string usageText(std::string_view programName) {
    // The defaults are read from a fresh Options, so the text follows whatever they are set to.
    const Options defaults;
    std::string text = fmt::format("Usage of {}:\n", programName);
    text += fmt::format("  -http int\n    \tport to run the utility on (default {})\n",
                        defaults.httpPort);
    text += "  -port value\n    \tkestrune ports to send payment requests";
    // The list's default is shown only when it renders differently from an empty list.
    if (const auto shown = defaults.kestrunePorts.String(); shown != intSlice{}.String()) {
        text += fmt::format(" (default {})", shown);
    }
    text += '\n';
    text += fmt::format(
        "  -timeout int\n    \tseconds to wait before timing out request to kestrune (default {})\n",
        defaults.timeout);
    text += "  -version\n    \tprint the version and exit\n";
    return text;
}

namespace {

// A switch's value when one is written (-version=false), in the forms a script may use.
std::optional<bool> parseSwitch(std::string_view text) {
    // The spelling must match exactly: "yes" or "tRUE" gives nothing, which the caller reports as
    // an invalid value.
    for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == on) return true;
    }
    for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == off) return false;
    }
    return std::nullopt;
}

}  // namespace

// Expects args without the program's name: having no dash, it would end the loop at once.
// Arguments from the first non-option on are left unread and do not appear in the result.
CommandLineResult parseCommandLine(const std::vector<std::string>& args) {
    Options options;
    // Asked for, the version is printed only once the whole command line has been read:
    // a mistake after it is still a mistake.
    bool version = false;
    // The body advances next itself, because a flag uses one argument or two.
    for (std::size_t next = 0; next < args.size();) {
        const std::string& arg = args[next];
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or a lone "-"
        std::string_view name(arg);
        name.remove_prefix(1);
        if (name[0] == '-') {
            if (name.size() == 1) break;  // "--": consumed, ends the options
            name.remove_prefix(1);
        }
        // Refuses forms such as "---http" and "-=5", which have no usable name.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return CommandLineStop{fmt::format("bad flag syntax: {}", arg)};
        }
        ++next;

        std::optional<std::string_view> value;
        // Splits at the first "=" only. "-http=" has an empty value, not a missing one: the next
        // argument is left alone and the conversion fails.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "version") {
            // A switch: it takes no next argument, only a value of its own after "=".
            const auto on = value ? parseSwitch(*value) : std::optional<bool>(true);
            if (!on) {
                return CommandLineStop{fmt::format(
                    "invalid value {} for flag -{}: invalid syntax", quote(*value), name)};
            }
            // The last one written wins: -version -version=false goes on to a normal start.
            version = *on;
            continue;
        }
        const bool known = name == "http" || name == "timeout" || name == "port";
        if (!known) {
            // Help stops the reading at once with no message, unlike -version, so mistakes after
            // it go unnoticed.
            if (name == "h" || name == "help") return CommandLineStop{};
            return CommandLineStop{fmt::format("flag provided but not defined: -{}", name)};
        }
        if (!value) {
            // The next argument is the value, whatever it looks like.
            if (next == args.size()) {
                return CommandLineStop{fmt::format("flag needs an argument: -{}", name)};
            }
            // So "-timeout -5" stores -5, and "-port -http" fails with "-http" as the invalid
            // value.
            value = args[next++];
        }

        std::optional<std::string> error;
        if (name == "port") {
            error = options.kestrunePorts.Set(*value);
        } else {
            auto converted = parseIntAnyBase(*value);
            if (auto* number = std::get_if<std::int64_t>(&converted)) {
                (name == "http" ? options.httpPort : options.timeout) = *number;
                // Lets a port written out be told from the default, even when the two are equal.
                if (name == "http") options.httpGiven = true;
            } else {
                error = std::get<std::string>(converted);
            }
        }
        if (error) {
            return CommandLineStop{
                fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, *error)};
        }
    }
    // The empty message with true beside it marks a request for the version, not a mistake.
    if (version) return CommandLineStop{{}, true};
    return options;
}

}  // namespace relay
