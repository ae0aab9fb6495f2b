/*
 * Feeds argument lists to parseCommandLine and checks which alternative of its result comes back:
 * Options with the parsed values, or a CommandLineStop carrying an error line, a request for help
 * or a request for the version. Three tables of cases drive the parser, for accepted lines,
 * refused lines and the version switch, and each table has its own fixture class, so a new case is
 * one more row. Plain tests then cover the pieces used alongside it: the port list, the quoting of
 * values in messages and the usage text. Messages and usage are compared whole, so a change of
 * wording in the parser must be made here too.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace relay {
namespace {

// The arguments start after the program name. An option the row does not give is expected at its
// default: 8080 for the HTTP port, 20 for the timeout.
struct ParseCase {
    std::vector<std::string> args;
    std::int64_t httpPort;
    std::int64_t timeout;
    // The list as its String() writes it, so that one comparison covers values, order and repeats.
    std::string ports;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the type
// it prints. The brackets keep an empty argument visible, as [].
void PrintTo(const ParseCase& c, std::ostream* out) {
    for (const auto& arg : c.args) *out << "[" << arg << "]";
}

class ParseAccepts : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAccepts, GivesTheValues) {
    const auto& c = GetParam();
    auto result = parseCommandLine(c.args);
    // Must be an ASSERT: std::get below would throw if the result were a stop. The streamed
    // message is evaluated only on failure, when the result does hold a CommandLineStop.
    ASSERT_TRUE(std::holds_alternative<Options>(result))
        << std::get<CommandLineStop>(result).message;
    const auto& options = std::get<Options>(result);
    EXPECT_EQ(options.httpPort, c.httpPort);
    EXPECT_EQ(options.timeout, c.timeout);
    EXPECT_EQ(options.kestrunePorts.String(), c.ports);
}

// Repeating -port adds to the list, while repeating -http replaces the value: 1 then 2 gives 2.
// Ports are read as decimal, but -http and -timeout also take base prefixes, so 010 is octal 8 and
// 0x1F90 is 8080. A plain word, a lone dash or a double dash where an option could stand ends the
// options without an error: after "-port 901 extra", the second -port is not read and the list
// stays [901].
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseAccepts,
    testing::Values(
        ParseCase{{}, 8080, 20, "[]"},
        ParseCase{{"-port", "901", "-port", "903"}, 8080, 20, "[901 903]"},
        ParseCase{{"-port=901", "--port", "903", "--port=905"}, 8080, 20, "[901 903 905]"},
        ParseCase{{"-port", "+7", "-port", "-1", "-port", "0"}, 8080, 20, "[7 -1 0]"},
        ParseCase{{"-port", "-5"}, 8080, 20, "[-5]"},  // the next argument, whatever it is
        ParseCase{{"-port", "901", "-port", "901"}, 8080, 20, "[901 901]"},  // start-up refuses
        ParseCase{{"-port", "9223372036854775807", "-port", "-9223372036854775808"}, 8080, 20,
                  "[9223372036854775807 -9223372036854775808]"},
        ParseCase{{"-http", "010"}, 8, 20, "[]"},
        ParseCase{{"-http", "0x1F90"}, 8080, 20, "[]"},
        ParseCase{{"-http=0X1f90"}, 8080, 20, "[]"},
        ParseCase{{"-http", "-0x10"}, -16, 20, "[]"},
        ParseCase{{"-http", "+0"}, 0, 20, "[]"},
        ParseCase{{"-http", "70000"}, 70000, 20, "[]"},  // range is checked when binding
        ParseCase{{"-http", "1", "-http", "2"}, 2, 20, "[]"},
        ParseCase{{"-timeout", "0"}, 8080, 0, "[]"},
        ParseCase{{"-timeout", "-3"}, 8080, -3, "[]"},
        ParseCase{{"-timeout", "-0x8000000000000000"}, 8080,
                  std::numeric_limits<std::int64_t>::min(), "[]"},
        ParseCase{{"-port", "901", "extra", "-port", "903"}, 8080, 20, "[901]"},
        ParseCase{{"-port", "901", "-", "-port", "903"}, 8080, 20, "[901]"},
        ParseCase{{"-port", "901", "--", "-port", "903"}, 8080, 20, "[901]"},
        ParseCase{{"--", "-x"}, 8080, 20, "[]"},
        ParseCase{{"-http", "-0", "-port", "2"}, 0, 20, "[2]"}));

struct RejectCase {
    std::vector<std::string> args;
    // Compared in full, including the quoted value.
    std::string message;  // empty: help
};
void PrintTo(const RejectCase& c, std::ostream* out) {
    for (const auto& arg : c.args) *out << "[" << arg << "]";
}

class ParseRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ParseRejects, WithTheMessage) {
    const auto& c = GetParam();
    auto result = parseCommandLine(c.args);
    // Stops the test here if the line was accepted, since std::get on the next line would throw.
    ASSERT_TRUE(std::holds_alternative<CommandLineStop>(result));
    EXPECT_EQ(std::get<CommandLineStop>(result).message, c.message);
}

// The first problem from the left decides: in "-port 1 -h -x" help is reached before the unknown
// -x. Messages name an option with one dash and without its value, so --x=1 is reported as -x. An
// option that needs a value takes even "--" or "-http" as that value, and then fails to parse it.
// The range limits are those of a signed 64-bit integer: 0x8000000000000000 is 2^63, one too many,
// though its negative is accepted in the table above.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseRejects,
    testing::Values(
        RejectCase{{"-x"}, "flag provided but not defined: -x"},
        RejectCase{{"--x=1"}, "flag provided but not defined: -x"},
        RejectCase{{"-Port", "1"}, "flag provided but not defined: -Port"},
        RejectCase{{"-port"}, "flag needs an argument: -port"},
        RejectCase{{"-port", "1", "--http"}, "flag needs an argument: -http"},
        RejectCase{{"---port", "1"}, "bad flag syntax: ---port"},
        RejectCase{{"-=1"}, "bad flag syntax: -=1"},
        RejectCase{{"--=1"}, "bad flag syntax: --=1"},
        RejectCase{{"-h"}, ""},
        RejectCase{{"--help"}, ""},
        RejectCase{{"-help=yes"}, ""},
        RejectCase{{"-port", "1", "-h", "-x"}, ""},
        RejectCase{{"-port", "901,903"},
                   "invalid value \"901,903\" for flag -port: parsing \"901,903\" as a decimal "
                   "integer: invalid syntax"},
        RejectCase{{"-port", "0x10"},
                   "invalid value \"0x10\" for flag -port: parsing \"0x10\" as a decimal integer: "
                   "invalid syntax"},
        RejectCase{{"-port", ""},
                   "invalid value \"\" for flag -port: parsing \"\" as a decimal integer: invalid "
                   "syntax"},
        RejectCase{{"-port="},
                   "invalid value \"\" for flag -port: parsing \"\" as a decimal integer: invalid "
                   "syntax"},
        RejectCase{{"-port", "9223372036854775808"},
                   "invalid value \"9223372036854775808\" for flag -port: parsing "
                   "\"9223372036854775808\" as a decimal integer: value out of range"},
        RejectCase{{"-port", "--", "-http", "1"},
                   "invalid value \"--\" for flag -port: parsing \"--\" as a decimal integer: "
                   "invalid syntax"},
        RejectCase{{"-timeout", "-http"},
                   "invalid value \"-http\" for flag -timeout: parsing \"-http\" as an integer: "
                   "invalid syntax"},
        RejectCase{{"-port", "+"},
                   "invalid value \"+\" for flag -port: parsing \"+\" as a decimal integer: "
                   "invalid syntax"},
        RejectCase{{"-http", "08"},
                   "invalid value \"08\" for flag -http: parsing \"08\" as an integer: invalid "
                   "syntax"},
        RejectCase{{"-http", "0x"},
                   "invalid value \"0x\" for flag -http: parsing \"0x\" as an integer: invalid "
                   "syntax"},
        RejectCase{{"-timeout", "0x8000000000000000"},
                   "invalid value \"0x8000000000000000\" for flag -timeout: parsing "
                   "\"0x8000000000000000\" as an integer: value out of range"},
        RejectCase{{"-timeout", "1_000"},
                   "invalid value \"1_000\" for flag -timeout: parsing \"1_000\" as an integer: "
                   "invalid syntax"},
        RejectCase{{"-timeout", "a\"b\n"},
                   "invalid value \"a\\\"b\\n\" for flag -timeout: parsing \"a\\\"b\\n\" as an "
                   "integer: invalid syntax"}));

// Set returns something that tests true on an error and false on success. After two refusals, one
// for syntax and one for range, the next good value must follow 901 directly.
TEST(IntSlice, SetLeavesTheListUnchangedOnError) {
    intSlice ports;
    EXPECT_EQ(ports.String(), "[]");
    EXPECT_FALSE(ports.Set("901"));
    EXPECT_TRUE(ports.Set("x"));
    EXPECT_TRUE(ports.Set("99999999999999999999"));
    EXPECT_FALSE(ports.Set("-903"));
    EXPECT_EQ(ports.String(), "[901 -903]");
}

TEST(Quote, EscapesWhatCannotBeShownAsItIs) {
    EXPECT_EQ(quote("plain"), "\"plain\"");
    EXPECT_EQ(quote("tab\there\\"), "\"tab\\there\\\\\"");
    // Control bytes without a short escape come out as two hex digits, where tab has its own \t.
    EXPECT_EQ(quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
    EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // well-formed UTF-8 kept
    // The byte 0xff cannot occur in UTF-8, so it is escaped, unlike the two-byte character above.
    EXPECT_EQ(quote("\xff"), "\"\\xff\"");
}

// The program name is printed as given. -version shows no type word because it takes no separate
// value.
TEST(Usage, ListsTheOptionsInOrder) {
    EXPECT_EQ(usageText("./kestrune-relay"),
              "Usage of ./kestrune-relay:\n"
              "  -http int\n"
              "    \tport to run the utility on (default 8080)\n"
              "  -port value\n"
              "    \tkestrune ports to send payment requests\n"
              "  -timeout int\n"
              "    \tseconds to wait before timing out request to kestrune (default 20)\n"
              "  -version\n"
              "    \tprint the version and exit\n");
}

// -version is a switch: it takes no next argument, and is honoured only once the whole
// command line has been read.
struct VersionCase {
    std::vector<std::string> args;
    bool version;         // the version asked for
    std::string message;  // else, the error line; empty: parsed as options
};
void PrintTo(const VersionCase& c, std::ostream* out) {
    for (const auto& arg : c.args) *out << "[" << arg << "]";
}

class VersionSwitch : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionSwitch, AsksForTheVersionOnlyWhenTheLineIsWhole) {
    const auto& c = GetParam();
    auto result = parseCommandLine(c.args);
    // A row with neither a version nor a message means the line must parse, so a request for help,
    // whose message is also empty, cannot be expressed in this table.
    if (!c.version && c.message.empty()) {
        ASSERT_TRUE(std::holds_alternative<Options>(result));
        return;
    }
    ASSERT_TRUE(std::holds_alternative<CommandLineStop>(result));
    // Checked on errors as well: a -version seen before the fault must not leave the flag set.
    EXPECT_EQ(std::get<CommandLineStop>(result).version, c.version);
    EXPECT_EQ(std::get<CommandLineStop>(result).message, c.message);
}

// "-version -x" fails on the unknown option, but in "-version extra -x" the word ends the options
// first, so -x goes unread and the version is given. "-version=false" leaves the line an ordinary
// one.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, VersionSwitch,
    testing::Values(
        VersionCase{{"-version"}, true, ""}, VersionCase{{"--version"}, true, ""},
        VersionCase{{"-version=true"}, true, ""}, VersionCase{{"--version=1"}, true, ""},
        VersionCase{{"-version=false", "-port", "1"}, false, ""},
        VersionCase{{"-version", "-port", "1"}, true, ""},
        VersionCase{{"-port", "1", "-version"}, true, ""},
        VersionCase{{"-version", "extra", "-x"}, true, ""},
        VersionCase{{"-version", "-x"}, false, "flag provided but not defined: -x"},
        VersionCase{{"-version", "-port"}, false, "flag needs an argument: -port"},
        VersionCase{{"-version=yes"}, false,
                    "invalid value \"yes\" for flag -version: invalid syntax"}));

}  // namespace
}  // namespace relay
