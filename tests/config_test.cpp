// The configuration as start-up reads it: from the command line and an environment of
// the test's own, with what the log says on the way and where a start stops.
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace relay {
namespace {

using Environment = std::map<std::string, std::string>;

// The host as a case sees it: a readable range clear of the usual worker ports, and a
// default budget and core count no real host gives, so that a value taken from the
// process rather than from here shows.
struct Host {
    Environment environment;
    std::optional<EphemeralRange> outgoingPorts = EphemeralRange{32768, 60999};
    std::size_t defaultBudget = 123456789;
    unsigned cores = 6;
    unsigned uid = 1000;
};

ConfigRead read(const std::vector<std::string>& args, const Host& host = {}) {
    ConfigSources sources;
    sources.environment = [&host](const char* name) -> const char* {
        const auto found = host.environment.find(name);
        return found == host.environment.end() ? nullptr : found->second.c_str();
    };
    sources.outgoingPorts = [&host] { return host.outgoingPorts; };
    sources.defaultMemoryBudget = [&host] { return host.defaultBudget; };
    sources.cores = [&host] { return host.cores; };
    sources.uid = host.uid;
    sources.userNamed = [](const char* name) -> std::optional<unsigned> {
        if (std::string_view(name) == "kestrune") return 998;
        return std::nullopt;
    };
    return readConfig("kestrune-relay", args, sources);
}

const std::string usingPorts = "using kestrune ports [9001]";
const std::string defaultBudgetLine =
    "memory budget for bodies: 123456789 bytes (half of what this process may use)";

struct LinesCase {
    std::string name;
    std::vector<std::string> args;
    Environment environment;
    std::optional<EphemeralRange> outgoingPorts;
    // What start-up logs, in order; with `stops`, the last line is the reason.
    std::vector<std::string> lines;
    bool stops = false;
};
void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }

class ConfigLines : public testing::TestWithParam<LinesCase> {};

// Each rule in the order start-up has always applied it: the first refusal found ends the
// start, after exactly the lines that came before it, and a start that goes on says what
// it took from where.
TEST_P(ConfigLines, AreLoggedInOrderUpToTheFirstRefusal) {
    const auto& c = GetParam();
    Host host;
    host.environment = c.environment;
    host.outgoingPorts = c.outgoingPorts;
    const auto result = read(c.args, host);
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_EQ(result.config.has_value(), !c.stops);
    EXPECT_EQ(result.status, c.stops ? 1 : 0);
    EXPECT_TRUE(result.usage.empty());
}

const auto readable = std::optional<EphemeralRange>(EphemeralRange{32768, 60999});

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigLines,
    testing::Values(
        LinesCase{"NoPorts", {}, {}, readable, {"no kestrune ports specified"}, true},
        // The ports are refused before the timeout is looked at.
        LinesCase{"PortsBeforeTimeout",
                  {"-port", "9001", "-port", "9002", "-timeout", "0"},
                  {},
                  readable,
                  {"kestrune port 9002 is the reply port of kestrune port 9001"},
                  true},
        LinesCase{"NoTimeout",
                  {"-port", "9001", "-timeout", "-3"},
                  {},
                  readable,
                  {"timeout -3 is not a positive number of seconds"},
                  true},
        // The environment is read after the ports are named, each variable in turn.
        LinesCase{"OperatorsAddress",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_METRICS", "localhost:9464"},
                   {"KESTRUNE_RELAY_ACCESS_LOG", "yes"}},
                  readable,
                  {usingPorts,
                   "invalid KESTRUNE_RELAY_METRICS \"localhost:9464\": want HOST:PORT, such as "
                   "127.0.0.1:9464, [::1]:9464 or :9464"},
                  true},
        LinesCase{"OperatorsPortPastTheLast",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_METRICS", ":65536"}},
                  readable,
                  {usingPorts,
                   "invalid KESTRUNE_RELAY_METRICS \":65536\": want HOST:PORT, such as "
                   "127.0.0.1:9464, [::1]:9464 or :9464"},
                  true},
        LinesCase{"AccessLogSwitch",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_ACCESS_LOG", "yes"},
                   {"KESTRUNE_RELAY_MEMORY_BUDGET", "lots"}},
                  readable,
                  {usingPorts, "invalid KESTRUNE_RELAY_ACCESS_LOG \"yes\": want 1 (on) or 0 (off)"},
                  true},
        // The workers' user by name or number; one the host does not know ends the start.
        LinesCase{"WorkerUserByName",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_WORKER_USER", "kestrune"}},
                  readable,
                  {usingPorts, "kestrune workers run as uid 998 (from KESTRUNE_RELAY_WORKER_USER)",
                   defaultBudgetLine}},
        LinesCase{"WorkerUserByNumber",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_WORKER_USER", "1001"}},
                  readable,
                  {usingPorts, "kestrune workers run as uid 1001 (from KESTRUNE_RELAY_WORKER_USER)",
                   defaultBudgetLine}},
        LinesCase{"WorkerUserUnknown",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_WORKER_USER", "kestrun"}, {"KESTRUNE_RELAY_MEMORY_BUDGET", "12X"}},
                  readable,
                  {usingPorts,
                   "invalid KESTRUNE_RELAY_WORKER_USER \"kestrun\": no such user on this host"},
                  true},
        // A key must outlive its payment's longest wait for a reply.
        LinesCase{"RetentionShorterThanAnExchange",
                  {"-port", "9001", "-timeout", "60"},
                  {{"KESTRUNE_RELAY_IDEMPOTENCY_RETENTION", "90s"}},
                  readable,
                  {"using kestrune ports [9001]", defaultBudgetLine,
                   "KESTRUNE_RELAY_IDEMPOTENCY_RETENTION 90s is shorter than the longest a payment "
                   "can wait for its reply (180s with -timeout 60): a retry could be paid again"},
                  true},
        // The kernel's range is said before the budget is read.
        LinesCase{"BudgetAfterTheRange",
                  {"-port", "40000"},
                  {{"KESTRUNE_RELAY_MEMORY_BUDGET", "12X"}},
                  std::nullopt,
                  {"using kestrune ports [40000]",
                   "could not read the kernel's range of ports for outgoing connections; "
                   "taking Linux's default, 32768-60999",
                   "kestrune port 40000 or its reply port 40001 lies in the range of ports the "
                   "kernel gives outgoing connections (32768-60999): a request that draws it "
                   "can fail while another connection holds one of them; choose ports below "
                   "32768",
                   "invalid KESTRUNE_RELAY_MEMORY_BUDGET \"12X\": want bytes, or a number with "
                   "K, M or G"},
                  true},
        LinesCase{"BudgetFromTheEnvironment",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_MEMORY_BUDGET", "64M"}},
                  readable,
                  {usingPorts,
                   "memory budget for bodies: 67108864 bytes (from KESTRUNE_RELAY_MEMORY_BUDGET)"}},
        // Empty variables are as good as unset.
        LinesCase{"EmptyVariables",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_METRICS", ""},
                   {"KESTRUNE_RELAY_ACCESS_LOG", ""},
                   {"KESTRUNE_RELAY_TEST_LIMITS", ""}},
                  readable,
                  {usingPorts, defaultBudgetLine}},
        // Limits for tests are said at every start they are set for, after the budget.
        LinesCase{"TestLimits",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_TEST_LIMITS", "reply_wait=300ms,log_queue_lines=64"}},
                  readable,
                  {usingPorts, defaultBudgetLine,
                   "limits for tests, not for payments: reply_wait=300ms,log_queue_lines=64 "
                   "(from KESTRUNE_RELAY_TEST_LIMITS)"}},
        LinesCase{"TestLimitsUnreadable",
                  {"-port", "9001"},
                  {{"KESTRUNE_RELAY_TEST_LIMITS", "reply_wait=300"}},
                  readable,
                  {usingPorts, defaultBudgetLine,
                   "invalid KESTRUNE_RELAY_TEST_LIMITS \"reply_wait=300\": want NAME=VALUE,..., "
                   "such as reply_wait=300ms,port_wait=100ms"},
                  true}),
    [](const testing::TestParamInfo<LinesCase>& info) { return info.param.name; });

// What the rest of the program reads: every value from the command line, the environment
// and the host, and the limits at the binary's values.
TEST(Config, HoldsWhatTheCommandLineAndTheEnvironmentSay) {
    Host host;
    host.environment = {{"KESTRUNE_RELAY_METRICS", "[::1]:9464"},
                        {"KESTRUNE_RELAY_ACCESS_LOG", "1"},
                        {"KESTRUNE_RELAY_STATE_DIRECTORY", "/srv/relay-state"},
                        {"LISTEN_PID", "4242"},
                        {"LISTEN_FDS", "1"}};
    host.outgoingPorts = EphemeralRange{40000, 50000};
    const auto result = read({"-http", "8181", "-port", "9001", "-port", "9003", "-timeout", "7"}, host);
    ASSERT_TRUE(result.config);
    const auto& config = *result.config;
    EXPECT_EQ(config.httpPort, 8181);
    EXPECT_EQ(config.kestrunePorts, (std::vector<std::int64_t>{9001, 9003}));
    EXPECT_EQ(config.relay.replyWait, std::chrono::seconds(7));
    EXPECT_EQ(config.relay.sendBound, relayLimits(7).sendBound);
    EXPECT_EQ(config.relay.portWait, relayLimits(7).portWait);
    ASSERT_TRUE(config.operators);
    EXPECT_EQ(ops::describe(*config.operators), "[::1]:9464");
    EXPECT_TRUE(config.accessLog);
    EXPECT_EQ(config.memoryBudget, host.defaultBudget);
    EXPECT_EQ(config.stateDirectory.path, "/srv/relay-state");
    EXPECT_FALSE(config.stateDirectory.shared);
    EXPECT_EQ(config.passedSocket.pid, "4242");
    EXPECT_EQ(config.passedSocket.fds, "1");
    EXPECT_EQ(config.outgoingPorts.low, 40000);
    EXPECT_EQ(config.outgoingPorts.high, 50000);
    // Half the cores for the event loops, the rest for the workers.
    EXPECT_EQ(config.eventLoops, 3u);
    EXPECT_TRUE(config.requestIds);
    EXPECT_TRUE(config.socketRecordsAhead);
}

// The limits and intervals no option sets, as the binary runs with them: tests shorten
// them in the configuration, so a default that moved would change the binary unseen.
TEST(Config, LimitsNoOptionSetsAreTheBinarys) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto result = read({"-port", "9001"});
    ASSERT_TRUE(result.config) << testing::PrintToString(result.lines);
    const auto& config = *result.config;
    struct Limit {
        const char* name;
        Clock::duration value;
        Clock::duration binarys;
    };
    for (const auto& limit : {
             Limit{"client read", config.client.read, seconds(10)},
             Limit{"client write", config.client.write, seconds(10)},
             Limit{"client first request (zero: the read limit)", config.client.firstRequest,
                   Clock::duration::zero()},
             Limit{"handler margin", config.client.handlerMargin, seconds(1)},
             Limit{"operators' handler", config.operatorsLimits.handler, seconds(10)},
             Limit{"operators' first request", config.operatorsLimits.firstRequest, seconds(3)},
             Limit{"first back-off", config.backoffs.first, seconds(1)},
             Limit{"longest back-off", config.backoffs.longest, seconds(30)},
             Limit{"worker check interval", config.workerCheckInterval, seconds(1)},
             Limit{"record check interval", config.recordCheckInterval, seconds(1)},
             Limit{"log's wait at the exit", config.logExitWait, seconds(1)},
         }) {
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(limit.value).count(),
                  std::chrono::duration_cast<milliseconds>(limit.binarys).count())
            << limit.name;
    }
    EXPECT_EQ(config.operatorsLimits.headerLimit, 16u * 1024);
    EXPECT_EQ(config.logQueueLineLimit, 16384u);
}

// The binary's tests shorten its limits through one variable: each name sets its own limit
// and no other, and anything else in it stops the start rather than be taken for a default.
TEST(Config, TestLimitsSetWhatTheyNameAndNothingElse) {
    using std::chrono::milliseconds;
    const auto withLimits = [](const std::string& text) {
        Host host;
        host.environment = {{"KESTRUNE_RELAY_TEST_LIMITS", text}};
        return read({"-port", "9001", "-timeout", "4"}, host);
    };
    const auto result = withLimits(
        "reply_wait=300ms,port_wait=120ms,record_check=50ms,worker_check=40ms,log_exit=250ms,"
        "log_queue_lines=512");
    ASSERT_TRUE(result.config) << testing::PrintToString(result.lines);
    const auto& config = *result.config;
    EXPECT_EQ(config.relay.replyWait, milliseconds(300));
    EXPECT_EQ(config.relay.portWait, milliseconds(120));
    // The send bound is the binary's for its -timeout: a payment still has its time to go out.
    EXPECT_EQ(config.relay.sendBound, relayLimits(4).sendBound);
    EXPECT_EQ(config.recordCheckInterval, milliseconds(50));
    EXPECT_EQ(config.workerCheckInterval, milliseconds(40));
    EXPECT_EQ(config.logExitWait, milliseconds(250));
    EXPECT_EQ(config.logQueueLineLimit, 512u);

    const auto one = withLimits("port_wait=70ms");
    ASSERT_TRUE(one.config);
    EXPECT_EQ(one.config->relay.portWait, milliseconds(70));
    EXPECT_EQ(one.config->relay.replyWait, std::chrono::seconds(4));
    EXPECT_EQ(one.config->recordCheckInterval, std::chrono::seconds(1));

    for (const char* unreadable :
         {"reply_wait", "reply_wait=", "reply_wait=ms", "reply_wait=0ms", "reply_wait=-5ms",
          "reply_wait=2s", "reply_wait=1.5ms", "reply_wait=300ms,", "send_bound=300ms",
          "log_queue_lines=0", "log_queue_lines=12ms", "log_queue_lines=10000000",
          "port_wait=100ms,,reply_wait=300ms", "port_wait=100ms reply_wait=300ms"}) {
        const auto refused = withLimits(unreadable);
        EXPECT_FALSE(refused.config) << unreadable;
        EXPECT_EQ(refused.status, 1) << unreadable;
    }
}

// The environment is read through the sources alone: a variable of this process that the
// case's environment does not have changes nothing.
TEST(Config, ReadsNoVariableOfTheProcessItself) {
    const testing_support::ScopedEnvironment metrics("KESTRUNE_RELAY_METRICS", "not an address");
    const testing_support::ScopedEnvironment state("KESTRUNE_RELAY_STATE_DIRECTORY", "/elsewhere");
    const testing_support::ScopedEnvironment fds("LISTEN_FDS", "3");
    Host host;
    host.cores = 1;
    const auto result = read({"-port", "9001"}, host);
    ASSERT_TRUE(result.config) << testing::PrintToString(result.lines);
    EXPECT_FALSE(result.config->operators);
    EXPECT_EQ(result.config->stateDirectory.path, "/tmp/kestrune-relay-1000");
    EXPECT_EQ(result.config->passedSocket.fds, "");
    EXPECT_EQ(result.config->eventLoops, 1u);
}

struct UsageCase {
    std::vector<std::string> args;
    std::string firstLine;  // before the usage listing; empty for -help
};

// The command line stops the start with its message and the usage listing for standard
// error, and status 2, before anything is logged or read from the environment.
TEST(Config, CommandLineStopsGoToStandardErrorWithStatus2) {
    for (const auto& c : {UsageCase{{"-help"}, ""},
                          UsageCase{{"-h", "-port", "9001"}, ""},
                          UsageCase{{"-port", "x"},
                                    "invalid value \"x\" for flag -port: parsing \"x\" as a "
                                    "decimal integer: invalid syntax\n"},
                          UsageCase{{"-verbose"}, "flag provided but not defined: -verbose\n"}}) {
        Host host;
        host.environment = {{"KESTRUNE_RELAY_METRICS", "nonsense"}};
        const auto result = read(c.args, host);
        EXPECT_EQ(result.status, 2) << c.firstLine;
        EXPECT_FALSE(result.config);
        EXPECT_TRUE(result.lines.empty()) << testing::PrintToString(result.lines);
        EXPECT_EQ(result.usage, c.firstLine + usageText("kestrune-relay"));
    }
}

struct DirectoryCase {
    std::string name;
    Environment environment;
    unsigned uid;
    std::string path;
    bool shared;
};
void PrintTo(const DirectoryCase& c, std::ostream* out) { *out << c.name; }

class StateDirectoryChoice : public testing::TestWithParam<DirectoryCase> {};

TEST_P(StateDirectoryChoice, FollowsTheVariablesInTurn) {
    const auto& c = GetParam();
    const auto directory = stateDirectoryFrom(
        [&c](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        },
        c.uid);
    EXPECT_EQ(directory.path, c.path);
    EXPECT_EQ(directory.shared, c.shared);
}

INSTANTIATE_TEST_SUITE_P(
    Config, StateDirectoryChoice,
    testing::Values(
        DirectoryCase{"Named",
                      {{"KESTRUNE_RELAY_STATE_DIRECTORY", "/srv/s"},
                       {"RUNTIME_DIRECTORY", "/run/r"}},
                      1000, "/srv/s", false},
        // Named under /tmp on purpose: the operator chose it, so no remedy is offered.
        DirectoryCase{"NamedUnderTmp",
                      {{"KESTRUNE_RELAY_STATE_DIRECTORY", "/tmp/kestrune-relay-1000"}},
                      1000, "/tmp/kestrune-relay-1000", false},
        DirectoryCase{"ServiceManagersFirstOfSeveral",
                      {{"KESTRUNE_RELAY_STATE_DIRECTORY", ""},
                       {"RUNTIME_DIRECTORY", "/run/a:/run/b"}},
                      0, "/run/a", false},
        DirectoryCase{"Root", {{"XDG_RUNTIME_DIR", "/run/user/0"}}, 0, "/run/kestrune-relay", false},
        DirectoryCase{"UsersRuntime", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, 1000,
                      "/run/user/1000/kestrune-relay", false},
        // A relative runtime directory is no place for records.
        DirectoryCase{"RelativeRuntime", {{"XDG_RUNTIME_DIR", "run"}}, 1000,
                      "/tmp/kestrune-relay-1000", true},
        DirectoryCase{"Nothing", {}, 1234, "/tmp/kestrune-relay-1234", true}),
    [](const testing::TestParamInfo<DirectoryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace relay
