// The real binary's command line, start-up checks and start-up log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/process.hpp"

using namespace testing_support;

namespace {

const std::string usage = std::string("Usage of ") + RELAY_BINARY +
                          ":\n"
                          "  -http int\n"
                          "    \tport to run the utility on (default 8080)\n"
                          "  -port value\n"
                          "    \tkestrune ports to send payment requests\n"
                          "  -timeout int\n"
                          "    \tseconds to wait before timing out request to kestrune (default "
                          "20)\n";

// Every log line: local date and time, a space, the message; no level, no prefix.
const std::regex logLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");

std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(log.begin(), log.end(), logLine), end; it != end; ++it) {
        out.push_back(it->str().substr(20, it->length() - 21));
    }
    return out;
}

struct CommandLineCase {
    std::vector<std::string> args;
    std::string message;  // printed before the usage; empty for help
};
void PrintTo(const CommandLineCase& c, std::ostream* out) {
    for (const auto& arg : c.args) *out << "[" << arg << "]";
}

class BadCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(BadCommandLine, PrintsTheMessageAndUsageAndExits2) {
    ChildProcess relay(RELAY_BINARY, GetParam().args);
    EXPECT_EQ(relay.waitExit(), 2);
    const auto expected = GetParam().message.empty() ? usage : GetParam().message + "\n" + usage;
    EXPECT_EQ(relay.stderrText(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, BadCommandLine,
    testing::Values(CommandLineCase{{"-x"}, "flag provided but not defined: -x"},
                    CommandLineCase{{"-port", "901", "-port"}, "flag needs an argument: -port"},
                    CommandLineCase{{"-port", "0x10"},
                                    "invalid value \"0x10\" for flag -port: parsing \"0x10\" as a "
                                    "decimal integer: invalid syntax"},
                    CommandLineCase{{"---http=1"}, "bad flag syntax: ---http=1"},
                    CommandLineCase{{"-h"}, ""}, CommandLineCase{{"--help"}, ""}));

// Logged at start-up whenever the reply wait reaches past the response's write limit.
const std::string lateReplyWarning =
    "replies later than 10 seconds after a request's head cannot reach the client (timeout is "
    "20 seconds); each is logged";

// The tests set the body memory budget so that its start-up line is the same everywhere.
const std::string budgetLine =
    "memory budget for bodies: 67108864 bytes (from KESTRUNE_RELAY_MEMORY_BUDGET)";
void setBudget(const char* value = "64M") { setenv("KESTRUNE_RELAY_MEMORY_BUDGET", value, 1); }

struct FatalCase {
    std::vector<std::string> args;
    std::vector<std::string> messages;
};
void PrintTo(const FatalCase& c, std::ostream* out) {
    for (const auto& arg : c.args) *out << "[" << arg << "]";
}

class FatalStartup : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalStartup, LogsAndExits1) {
    setBudget();
    ChildProcess relay(RELAY_BINARY, GetParam().args);
    EXPECT_EQ(relay.waitExit(), 1);
    const auto log = relay.stderrText();
    EXPECT_EQ(messages(log), GetParam().messages) << log;
    EXPECT_TRUE(std::regex_match(log, std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)*)")))
        << log;
}

INSTANTIATE_TEST_SUITE_P(
    Startup, FatalStartup,
    testing::Values(
        FatalCase{{}, {"no kestrune ports specified"}},
        FatalCase{{"-timeout", "5", "extra", "-port", "901"}, {"no kestrune ports specified"}},
        FatalCase{{"-port", "901", "-port", "902", "-port", "901"},
                  {"kestrune port 901 specified twice"}},
        FatalCase{{"-port", "-1", "-port", "7", "-port", "7", "-port", "-1"},
                  {"kestrune port 7 specified twice"}},
        FatalCase{{"-http", "70000", "-port", "901"},
                  {"using kestrune ports [901]", lateReplyWarning, budgetLine,
                   "starting server on port 70000", "listen tcp :70000: invalid port"}},
        FatalCase{{"-http", "-1", "-port", "901", "-port", "903"},
                  {"using kestrune ports [901 903]", lateReplyWarning, budgetLine,
                   "starting server on port -1", "listen tcp :-1: invalid port"}},
        // A reply port that is another worker's port, or the relay's own, would hand one
        // client's payment to another.
        FatalCase{{"-port", "905", "-port", "901", "-port", "902"},
                  {"kestrune port 902 is the reply port of kestrune port 901"}},
        FatalCase{{"-port", "902", "-port", "901"},
                  {"kestrune port 902 is the reply port of kestrune port 901"}},
        FatalCase{{"-http", "902", "-port", "901"},
                  {"the reply port of kestrune port 901 is the http port 902"}},
        FatalCase{{"-http", "903", "-port", "901", "-port", "903"},
                  {"kestrune port 903 is the http port"}},
        // Ports that can never work still fail one request at a time.
        FatalCase{{"-http", "70000", "-port", "-1", "-port", "0", "-timeout", "5"},
                  {"using kestrune ports [-1 0]", budgetLine, "starting server on port 70000",
                   "listen tcp :70000: invalid port"}},
        // No wait at all would forward every payment and then report it failed.
        FatalCase{{"-timeout", "0", "-port", "901"},
                  {"timeout 0 is not a positive number of seconds"}},
        FatalCase{{"-timeout", "-5", "-port", "901"},
                  {"timeout -5 is not a positive number of seconds"}}));

TEST(Startup, PortInUseIsFatalAfterTheStartLines) {
    // Hold a port the way another server would.
    const int holder = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = std::to_string(ntohs(address.sin6_port));

    setBudget();
    ChildProcess relay(RELAY_BINARY, {"-http", port, "-port", "901", "-port", "903"});
    EXPECT_EQ(relay.waitExit(), 1);
    const auto lines = messages(relay.stderrText());
    close(holder);
    ASSERT_EQ(lines.size(), 5u) << relay.stderrText();
    EXPECT_EQ(lines[0], "using kestrune ports [901 903]");
    EXPECT_EQ(lines[1], lateReplyWarning);
    EXPECT_EQ(lines[2], budgetLine);
    EXPECT_EQ(lines[3], "starting server on port " + port);
    EXPECT_EQ(lines[4], "listen tcp :" + port + ": bind: Address already in use");
}

TEST(Startup, ServesWithOnlyTheStartLinesLogged) {
    setBudget();
    for (const std::string timeout : {"20", "9"}) {
        RelayProcess relay({901, 903}, {"-timeout", timeout});
        EXPECT_FALSE(relay.process().waitExit(200ms));
        std::vector<std::string> expected{"using kestrune ports [901 903]"};
        // A reply wait within the write limit cannot outlast its client's response.
        if (timeout == "20") expected.push_back(lateReplyWarning);
        expected.push_back(budgetLine);
        expected.push_back("starting server on port " + std::to_string(relay.httpPort()));
        EXPECT_EQ(messages(relay.log()), expected) << relay.log();
    }
}

// Without the variable the budget is half of what the process may use; a value that is
// not a size stops the start.
TEST(Startup, MemoryBudgetComesFromTheEnvironmentOrTheMachine) {
    unsetenv("KESTRUNE_RELAY_MEMORY_BUDGET");
    {
        RelayProcess relay({901, 903});
        EXPECT_TRUE(std::regex_search(
            relay.log(), std::regex(R"(memory budget for bodies: [1-9]\d* bytes \(half of what this process may use\))")))
            << relay.log();
    }
    for (const char* bad : {"", "0", "12X", "-5", "99999999999999999999G"}) {
        setBudget(bad);
        ChildProcess relay(RELAY_BINARY, {"-port", "901"});
        EXPECT_EQ(relay.waitExit(), 1) << bad;
        EXPECT_NE(relay.stderrText().find("invalid KESTRUNE_RELAY_MEMORY_BUDGET"), std::string::npos)
            << relay.stderrText();
    }
}

}  // namespace
