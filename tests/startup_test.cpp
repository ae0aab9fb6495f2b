// The real binary's command line, start-up checks and start-up log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/un.h>

#include <algorithm>

#include <cstdio>

#include "relay_version.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_worker.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/time_scale.hpp"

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
                          "20)\n"
                          "  -version\n"
                          "    \tprint the version and exit\n";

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

// What a shell sees of the binary's output and its status, standard error apart.
struct Printed {
    std::string standardOutput;
    int status = -1;
};
Printed runForOutput(const std::string& arguments) {
    Printed printed;
    const std::string command = std::string(RELAY_BINARY) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return printed;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        printed.standardOutput.append(buffer, n);
    }
    const int status = pclose(pipe);
    if (WIFEXITED(status)) printed.status = WEXITSTATUS(status);
    return printed;
}

TEST(Startup, VersionPrintsTheVersionAndExits0) {
    for (const std::string arguments : {"-version", "--version", "-port 9001 --version=true"}) {
        SCOPED_TRACE(arguments);
        const auto printed = runForOutput(arguments);
        EXPECT_EQ(printed.status, 0);
        EXPECT_EQ(printed.standardOutput, "kestrune-relay " RELAY_VERSION "\n");
    }
    // A mistake anywhere on the line is still one: no version, the usage and status 2.
    ChildProcess relay(RELAY_BINARY, {"--version", "-x"});
    EXPECT_EQ(relay.waitExit(), 2);
    EXPECT_EQ(relay.stderrText(), "flag provided but not defined: -x\n" + usage);
}

// Under systemd, with standard error the journal's stream ($JOURNAL_STREAM names it), each
// line goes to the journal itself with its priority and fields, and nothing to standard
// error. The journal is faked: a socket at its path in a mount namespace of the test's
// own, where the relay runs.
struct JournalRun {
    std::string records;  // one a line, its fields joined by tabs
    std::string standardError;
    bool ran = false;  // the namespace, the journal's socket and the relay were all had
};

// Runs the relay with `args` under the faked journal, in a child of the test's process:
// `setUp` runs there first, and what it makes lives in that process alone, not the
// test's, until the relay has been stopped; then the relay starts, and each record it
// sends is handed to `told`, on that process's one thread, until `told` says it has seen
// enough or 10 s have passed. `pay` is called, on a thread of its own, once the relay has
// said it is starting to serve.
JournalRun runUnderJournal(const std::vector<std::string>& args,
                           const std::function<std::shared_ptr<void>()>& setUp,
                           const std::function<void()>& pay,
                           const std::function<bool(const std::string& record)>& told) {
    JournalRun run;
    int records[2];
    if (pipe(records) != 0) return run;
    const auto stderrPath = std::filesystem::temp_directory_path() /
                            ("journal-stderr-" + std::to_string(getpid()));
    const pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        close(records[0]);
        // Everything here is this namespace's: the host's /run and journal are untouched.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("journal", "/run", "tmpfs", 0, "mode=0755") != 0) {
            _exit(3);
        }
        std::filesystem::create_directories("/run/systemd/journal");
        const int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{AF_UNIX, "/run/systemd/journal/socket"};
        if (bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
        const int err = open(stderrPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        struct stat status {};
        fstat(err, &status);
        const std::string stream = fmt::format("{}:{}", status.st_dev, status.st_ino);
        auto made = setUp ? setUp() : nullptr;
        std::vector<std::string> argvStrings{RELAY_BINARY};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argvStrings) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t relay = fork();
        if (relay == 0) {
            dup2(err, STDERR_FILENO);
            setenv("JOURNAL_STREAM", stream.c_str(), 1);
            setenv("KESTRUNE_RELAY_MEMORY_BUDGET", "64M", 1);
            setenv("KESTRUNE_RELAY_ACCESS_LOG", "1", 1);
            execv(RELAY_BINARY, argv.data());
            _exit(5);
        }
        bool paid = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd readable{journal, POLLIN, 0};
            if (poll(&readable, 1, 100) != 1) continue;
            char buffer[8192];
            const auto n = recv(journal, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            std::string record(buffer, static_cast<std::size_t>(n));
            while (!record.empty() && record.back() == '\n') record.pop_back();
            std::replace(record.begin(), record.end(), '\n', '\t');
            record += '\n';
            if (write(records[1], record.data(), record.size()) < 0) break;
            if (!paid && record.find("MESSAGE=starting server") != std::string::npos) {
                paid = true;
                std::thread(pay).detach();
            }
            if (told(record)) break;
        }
        kill(relay, SIGKILL);
        waitpid(relay, nullptr, 0);
        made.reset();  // its threads joined, as ThreadSanitizer would have them
        _exit(0);
    }
    close(records[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(records[0], buffer, sizeof buffer)) > 0;)
        run.records.append(buffer, n);
    close(records[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream err(stderrPath);
    run.standardError.assign(std::istreambuf_iterator<char>(err), {});
    std::filesystem::remove(stderrPath);
    return run;
}

// The value of `field` in the first record whose message begins with `message`; none when
// there is no such record or it has no such field.
std::optional<std::string> fieldOf(const std::string& records, const std::string& message,
                                   const std::string& field) {
    const auto at = records.find("MESSAGE=" + message);
    if (at == std::string::npos) return std::nullopt;
    const auto end = records.find('\n', at);
    const auto record = records.substr(at, end - at) + '\t';
    const auto named = record.find('\t' + field + '=');
    if (named == std::string::npos) return std::nullopt;
    const auto value = named + field.size() + 2;
    return record.substr(value, record.find('\t', value) - value);
}

TEST(Startup, UnderTheJournalLinesGoThereWithTheirPriorityAndFields) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
    const auto dead = freeWorkerPort();  // nothing listens: its set-aside is logged
    const auto httpPort = freePort();
    // A payment while the only worker is dead: turned away unsent, a warning naming its
    // request; the port's set-aside a warning naming the port.
    const auto run = runUnderJournal(
        {"-http", std::to_string(httpPort), "-port", std::to_string(dead)}, {},
        [httpPort] {
            HttpConnection connection(httpPort);
            connection.send(requestText("POST", "/", "x", "X-Request-Id: journal-1\r\n"));
            connection.readResponse(5s);
        },
        [](const std::string& record) {
            return record.find("MESSAGE=resources are exhausted") != std::string::npos;
        });
    ASSERT_TRUE(run.ran);
    const auto& all = run.records;

    const std::string identifier = "\tSYSLOG_IDENTIFIER=kestrune-relay";
    EXPECT_NE(all.find("MESSAGE=starting server on port " + std::to_string(httpPort) +
                       "\tPRIORITY=6" + identifier + "\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("MESSAGE=kestrune port " + std::to_string(dead) +
                       " set aside: nothing listens on it\tPRIORITY=4" + identifier +
                       "\tKESTRUNE_PORT=" + std::to_string(dead) + "\n"),
              std::string::npos)
        << all;
    // The payment's line names its request, as its access line and its client do.
    EXPECT_NE(all.find("MESSAGE=resources are exhausted\tPRIORITY=4" + identifier +
                       "\tREQUEST_ID=journal-1\n"),
              std::string::npos)
        << all;
    // The journal stamps its records itself: none carries the log's own time stamp, and
    // nothing went to standard error.
    EXPECT_EQ(all.find("MESSAGE=20"), std::string::npos) << all;
    EXPECT_EQ(run.standardError, "");
}

// The lines of an exchange that outlives its request (its time-out, then the drain that
// takes in the late reply) name the request as its access line does: an id as long as
// the server takes, so that the exchange's own copy of it is seen to hold it whole.
TEST(Startup, UnderTheJournalAnExchangesLinesNameItsRequestAfterTheRequestHasEnded) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
    const auto p = freeWorkerPort();
    const auto httpPort = freePort();
    std::string id = "late-";
    while (id.size() < 128) id += "0123456789abcdef";
    id.resize(128);
    // The worker takes the payment, and replies only once the relay has given up on it.
    struct LateWorker {
        explicit LateWorker(std::int64_t port)
            : worker(port, [this](WorkerCall& call) {
                  call.readRequest();
                  call.closeRequest();
                  if (timedOut.wait(10s)) call.reply("a late reply");
              }) {}
        Gate timedOut;
        FakeWorker worker;
        OpenAtTheEnd release{timedOut};
    };
    LateWorker* late = nullptr;  // made in the child that runs the relay
    bool seenAccess = false;
    bool seenLateReply = false;
    const auto run = runUnderJournal(
        {"-http", std::to_string(httpPort), "-port", std::to_string(p), "-timeout", "1"},
        [&] {
            auto made = std::make_shared<LateWorker>(p);
            late = made.get();
            return made;
        },
        [httpPort, &id] {
            HttpConnection connection(httpPort);
            connection.send(requestText("POST", "/", "pay", "X-Request-Id: " + id + "\r\n"));
            connection.readResponse(5s);
        },
        [&](const std::string& record) {
            if (record.find("MESSAGE=kestrune failed to return") != std::string::npos) {
                late->timedOut.open();
            }
            seenAccess = seenAccess || record.find("MESSAGE=request_id=") != std::string::npos;
            seenLateReply =
                seenLateReply || record.find("MESSAGE=discarded a late reply") != std::string::npos;
            return seenAccess && seenLateReply;
        });
    ASSERT_TRUE(run.ran);
    const auto& all = run.records;
    const auto port = std::to_string(p);
    EXPECT_EQ(fieldOf(all, "request_id=", "REQUEST_ID"), id) << all;
    EXPECT_EQ(fieldOf(all, "kestrune failed to return to us in 1 seconds, releasing port " + port,
                      "REQUEST_ID"),
              id)
        << all;
    EXPECT_EQ(
        fieldOf(all, "discarded a late reply of 12 bytes from kestrune port " + port, "REQUEST_ID"),
        id)
        << all;
    EXPECT_EQ(run.standardError, "");
}

// The tests set the body memory budget so that its start-up line is the same everywhere.
const std::string budgetLine =
    "memory budget for bodies: 67108864 bytes (from KESTRUNE_RELAY_MEMORY_BUDGET)";
ScopedEnvironment budgetOf(const char* value = "64M") {
    return ScopedEnvironment("KESTRUNE_RELAY_MEMORY_BUDGET", value);
}

std::string unusablePort(const std::string& port) {
    return "kestrune port " + port +
           " cannot be used: a worker port and its reply port one above it must both lie "
           "within 1 to 65535";
}

struct FatalCase {
    std::vector<std::string> args;
    std::vector<std::string> messages;
};
void PrintTo(const FatalCase& c, std::ostream* out) {
    for (const auto& arg : c.args) *out << "[" << arg << "]";
}

class FatalStartup : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalStartup, LogsAndExits1) {
    const auto budget = budgetOf();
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
                  {"using kestrune ports [901]", budgetLine,
                   "starting server on port 70000", "listen tcp :70000: invalid port"}},
        FatalCase{{"-http", "-1", "-port", "901", "-port", "903"},
                  {"using kestrune ports [901 903]", budgetLine,
                   "starting server on port -1", "listen tcp :-1: invalid port"}},
        // A reply port that is another worker's port would hand one client's payment to
        // another (the http port is checked once it is bound: see the served-port table).
        FatalCase{{"-port", "905", "-port", "901", "-port", "902"},
                  {"kestrune port 902 is the reply port of kestrune port 901"}},
        FatalCase{{"-port", "902", "-port", "901"},
                  {"kestrune port 902 is the reply port of kestrune port 901"}},
        // Ports that can never work: no worker can listen there or answer on p + 1.
        FatalCase{{"-port", "901", "-port", "0"}, {unusablePort("0")}},
        FatalCase{{"-port", "-1"}, {unusablePort("-1")}},
        FatalCase{{"-port", "65535"}, {unusablePort("65535")}},
        FatalCase{{"-port", "70000"}, {unusablePort("70000")}},
        FatalCase{{"-port", "9223372036854775807"}, {unusablePort("9223372036854775807")}},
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

    const auto budget = budgetOf();
    ChildProcess relay(RELAY_BINARY, {"-http", port, "-port", "901", "-port", "903"});
    EXPECT_EQ(relay.waitExit(), 1);
    const auto lines = messages(relay.stderrText());
    close(holder);
    ASSERT_EQ(lines.size(), 4u) << relay.stderrText();
    EXPECT_EQ(lines[0], "using kestrune ports [901 903]");
    EXPECT_EQ(lines[1], budgetLine);
    EXPECT_EQ(lines[2], "starting server on port " + port);
    EXPECT_EQ(lines[3], "listen tcp :" + port + ": bind: Address already in use");
}

TEST(Startup, ServesWithOnlyTheStartLinesLogged) {
    const auto budget = budgetOf();
    // No reply wait warns of anything: the response's time limit runs from the reply.
    for (const std::string timeout : {"20", "9"}) {
        RelayProcess relay({901, 903}, {"-timeout", timeout});
        EXPECT_FALSE(relay.process().waitExit(200ms));
        std::vector<std::string> expected{"using kestrune ports [901 903]"};
        expected.push_back(budgetLine);
        expected.push_back("starting server on port " + std::to_string(relay.httpPort()));
        // Nothing listens on these ports: said once each, before the first payment.
        expected.push_back("kestrune port 901 set aside: nothing listens on it");
        expected.push_back("kestrune port 903 set aside: nothing listens on it");
        EXPECT_EQ(messages(relay.log()), expected) << relay.log();
    }
}

// Without the variable the budget is half of what the process may use; a value that is
// not a size stops the start.
TEST(Startup, MemoryBudgetComesFromTheEnvironmentOrTheMachine) {
    {
        const ScopedEnvironment noBudget("KESTRUNE_RELAY_MEMORY_BUDGET", std::nullopt);
        RelayProcess relay({901, 903});
        EXPECT_TRUE(std::regex_search(
            relay.log(), std::regex(R"(memory budget for bodies: [1-9]\d* bytes \(half of what this process may use\))")))
            << relay.log();
    }
    for (const char* bad : {"", "0", "12X", "-5", "99999999999999999999G"}) {
        const auto budget = budgetOf(bad);
        ChildProcess relay(RELAY_BINARY, {"-port", "901"});
        EXPECT_EQ(relay.waitExit(), 1) << bad;
        EXPECT_NE(relay.stderrText().find("invalid KESTRUNE_RELAY_MEMORY_BUDGET"), std::string::npos)
            << relay.stderrText();
    }
}

// Port 0 asks the kernel for one: the start line names the port clients can reach.
TEST(Startup, HttpPortZeroLogsThePortBound) {
    const auto budget = budgetOf();
    ChildProcess relay(RELAY_BINARY, {"-http", "0", "-port", "901"});
    ASSERT_TRUE(relay.waitForStderr("starting server on port ")) << relay.stderrText();
    std::smatch match;
    const auto log = relay.stderrText();
    ASSERT_TRUE(std::regex_search(log, match, std::regex(R"(starting server on port (\d+))")));
    const auto port = std::stoll(match[1]);
    EXPECT_GT(port, 0) << log;
    EXPECT_TRUE(HttpConnection::canConnect(port)) << log;
}

// A reply port inside the kernel's range for outgoing connections can be taken by any of
// them for a moment: start-up says so.
TEST(Startup, WarnsOfWorkerPortsAmongTheKernelsOutgoingPorts) {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    std::int64_t low = 0, high = 0;
    if (!(range >> low >> high) || high - low < 100) GTEST_SKIP() << "no outgoing port range";
    const auto budget = budgetOf();
    const auto inside = low + 50;
    RelayProcess relay({low - 1, inside, 901});
    EXPECT_TRUE(relay.waitForLog(fmt::format(
        "kestrune port {} or its reply port {} lies in the range of ports the kernel gives "
        "outgoing connections ({}-{})",
        low - 1, low, low, high)))
        << relay.log();
    EXPECT_TRUE(relay.waitForLog(fmt::format("kestrune port {} or its reply port", inside)));
    EXPECT_EQ(relay.log().find("kestrune port 901 or"), std::string::npos) << relay.log();
}

// A log reader that goes away costs the log, not the process: every line after it,
// including those any client can cause, is dropped and serving goes on.
TEST(Startup, ClosedStandardErrorCostsOnlyTheLog) {
    const auto budget = budgetOf();
    const auto live = freeWorkerPort();
    const auto dead = freeWorkerPort();  // nothing listens: setting it aside is logged
    FakeWorker worker(live);
    const auto httpPort = freePort();
    ChildProcess relay(RELAY_BINARY,
                       {"-http", std::to_string(httpPort), "-port", std::to_string(dead), "-port",
                        std::to_string(live)},
                       std::nullopt, {}, StandardError::closedPipe);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!HttpConnection::canConnect(httpPort) && std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(relay.waitExit(10ms)) << "the relay ended on its first log line";
    }
    int served = 0;
    for (int i = 0; i < 6; ++i) {
        auto response = httpRequest(httpPort, "POST", "/", "payment " + std::to_string(i));
        ASSERT_TRUE(response) << "the relay ended after " << i << " requests";
        served += response->status == 200;
    }
    EXPECT_EQ(served, 6);
    EXPECT_FALSE(relay.waitExit(100ms));
}

// The value of `metric` in the relay's /metrics, or -1 when it cannot be had.
double scrapeOne(std::int64_t metricsPort, const std::string& metric) {
    const auto scrape = httpRequest(metricsPort, "GET", "/metrics", {}, 5s);
    if (!scrape || scrape->status != 200) return -1;
    std::istringstream lines(scrape->body);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(metric + " ", 0) == 0) return std::stod(line.substr(metric.size() + 1));
    }
    return -1;
}

// `count` clients, from four threads, that send a request's head and part of its body and
// leave: a log line each ("failed to read body"), and an access line with the access log
// on. Returns how many got their bytes out; it stops short once a connect takes more than
// a second (the relay accepts no more).
int leaveHalfWay(std::int64_t port, int count) {
    std::atomic<bool> accepting{true};
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string half =
                "POST /pay HTTP/1.1\r\nHost: relay\r\nContent-Length: 64\r\n\r\nhalf of it";
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            for (int i = t; i < count && accepting; i += 4) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (fd < 0) continue;
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                pollfd connected{fd, POLLOUT, 0};
                int error = 0;
                socklen_t length = sizeof error;
                if (poll(&connected, 1, 1000) != 1 ||
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                    accepting = false;
                } else if (send(fd, half.data(), half.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(half.size())) {
                    ++sent;
                }
                close(fd);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return sent;
}

// A reader of standard error that stalls (a log shipper stuck, a pipe nobody drains)
// costs log lines, never a payment or a stop: the event loops only queue their lines for
// the one thread that writes them, a line that finds the queue full is dropped and
// counted, and the log says how many once its reader is back. Clients that leave half
// way through a body fill the pipe and the queue many times over, with the access log off
// and on. The queue is shortened from its 16,384 lines, so that a few thousand clients
// fill it many times over, and so is the wait for the last lines at the exit.
class StalledLogReader : public testing::TestWithParam<bool> {};

TEST_P(StalledLogReader, CostsLinesNotPaymentsNorTheStop) {
    const auto budget = budgetOf();
    const bool accessLog = GetParam();
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    const auto httpPort = freePort();
    const auto metricsPort = freePort();
    const ScopedEnvironment metrics("KESTRUNE_RELAY_METRICS",
                                    "127.0.0.1:" + std::to_string(metricsPort));
    const ScopedEnvironment access("KESTRUNE_RELAY_ACCESS_LOG", accessLog ? "1" : "0");
    const ScopedBinaryLimits limits({.logExit = scaled(300ms), .logQueueLines = 256});
    ChildProcess relay(RELAY_BINARY,
                       {"-http", std::to_string(httpPort), "-port", std::to_string(p)},
                       std::nullopt, {}, StandardError::stalledPipe);
    // The operators' port listens a moment after the HTTP port, and its log line cannot
    // be waited for through a pipe nobody reads: both are asked.
    ASSERT_TRUE(waitUntil([&] {
        return HttpConnection::canConnect(httpPort) && HttpConnection::canConnect(metricsPort);
    }));
    // A pipe of a page rather than 64 KiB, as the queue is shortened: the pipe still fills
    // long before the queue does, and the queue's drops come with the writer held.
    ASSERT_TRUE(relay.setPipeCapacity(4096));
    const auto dropped = [&] { return scrapeOne(metricsPort, "kestrune_relay_log_lines_dropped_total"); };
    // In a write to standard error, and still there a while later: the pipe is full.
    const auto stuckWriting = [&] {
        return relay.writingStandardError() &&
               !waitUntil([&] { return !relay.writingStandardError(); }, scaled(100ms));
    };
    // Opened before the flood: a relay that froze would leave a new connection in its
    // backlog.
    HttpConnection payer(httpPort);

    int left = 0;
    bool accepting = true;
    const auto floodUntil = std::chrono::steady_clock::now() + 60s;
    while (accepting && dropped() <= 0 && left < 200000 &&
           std::chrono::steady_clock::now() < floodUntil) {
        const int batch = leaveHalfWay(httpPort, 2000);
        accepting = batch == 2000;
        left += batch;
        waitUntil([&] { return dropped() > 0; }, 200ms);
    }
    EXPECT_GT(dropped(), 0) << "after " << left << " clients left half way";
    EXPECT_TRUE(stuckWriting()) << "the pipe is not full";
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(payer.send(requestText("POST", "/pay", "payment " + std::to_string(i))));
        const auto response = payer.readResponse(10s);
        ASSERT_TRUE(response) << "payment " << i << " got no answer after " << left
                              << " clients left half way";
        EXPECT_EQ(response->status, 200);
    }
    const auto fresh = httpRequest(httpPort, "POST", "/pay", "on a new connection", 10s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);

    // The reader is back: the lines go out in order, and where some were dropped, the
    // log says how many ("1 log line was dropped" too: a slow build may drop only one
    // before the flood stops).
    relay.resumeReading();
    ASSERT_TRUE(relay.waitForStderr(" dropped: standard error did not take them in time", 20s));
    // Each client's lines are in the log or counted as dropped, and the log says as
    // many were dropped as were counted.
    const int linesEach = accessLog ? 2 : 1;
    // With the access log on, the 21 payments' lines are among them.
    const auto inTheLog = [&] {
        const auto log = relay.stderrText();
        return countLines(log, "failed to read body") + countLines(log, "outcome=body_failed") +
               countLines(log, "outcome=reply");
    };
    const int logged = linesEach * left + (accessLog ? 21 : 0);
    EXPECT_TRUE(waitUntil([&] { return inTheLog() + dropped() == logged; }))
        << inTheLog() << " lines in the log and " << dropped() << " dropped of " << logged;
    const double droppedInAll = dropped();
    const std::regex said(R"((\d+) log lines? (were|was) dropped: standard error did not take them in time)");
    const auto log = relay.stderrText();
    double saidInAll = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), said), end; it != end; ++it) {
        saidInAll += std::stod((*it)[1]);
    }
    EXPECT_EQ(saidInAll, droppedInAll);
    EXPECT_EQ(messages(log).size(), static_cast<std::size_t>(countLines(log, "")))
        << "a line torn or without its time stamp";
    if (accessLog) {
        const auto accessDropped = scrapeOne(metricsPort, "kestrune_relay_access_log_dropped_total");
        EXPECT_GT(accessDropped, 0);
        EXPECT_LT(accessDropped, droppedInAll);
    }

    // Stalled again, with the pipe full and lines waiting: a stop still takes its
    // usual course and ends with status 0, once its last lines have had their wait.
    relay.stallReading();
    ASSERT_TRUE(waitUntil(
        [&] {
            leaveHalfWay(httpPort, 500);
            return stuckWriting();
        },
        30s));
    leaveHalfWay(httpPort, 500);
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(relay.pid(), SIGTERM), 0);
    EXPECT_EQ(relay.waitExit(15s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 10s);
}

// Each on its own, so that ctest can run them side by side.
INSTANTIATE_TEST_SUITE_P(Startup, StalledLogReader, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AccessLogOn" : "AccessLogOff"; });

// Port records must be this user's alone: anyone else able to write them could clear a
// hold and let a late reply cross to the next client.
TEST(Startup, UnusableStateDirectoryIsFatal) {
    const auto budget = budgetOf();
    char base[] = "/tmp/relay-test-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string shared = std::string(base) + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const std::string file = std::string(base) + "/file";
    std::ofstream(file) << "x";
    for (const auto& [directory, reason] :
         std::vector<std::pair<std::string, std::string>>{
             {shared, "must be owned by this user and writable by no one else"},
             {file, "not a directory"},
             {std::string(base) + "/missing/deeper", "No such file or directory"}}) {
        const ScopedEnvironment state("KESTRUNE_RELAY_STATE_DIRECTORY", directory);
        ChildProcess relay(RELAY_BINARY, {"-http", "0", "-port", "901"});
        EXPECT_EQ(relay.waitExit(), 1) << directory;
        const auto lines = messages(relay.stderrText());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "state directory " + directory + ": " + reason);
    }
    std::filesystem::remove_all(base);
}

// The room for each record is taken at start-up: a full file system stops the start with
// its reason, rather than ending the process by a signal at its first payment.
TEST(Startup, FullStateFileSystemIsFatal) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const auto budget = budgetOf();
    char directory[] = "/tmp/relay-test-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const ScopedEnvironment state("KESTRUNE_RELAY_STATE_DIRECTORY", std::string(directory));
    // In a mount namespace of its own, gone with the relay: one page, filled.
    const std::string script = fmt::format(
        "mount -t tmpfs -o size=4k,mode=0700 tmpfs {0} && head -c 4096 /dev/zero > {0}/fill; "
        "exec {1} -http 0 -port 901",
        directory, RELAY_BINARY);
    ChildProcess relay("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script});
    EXPECT_EQ(relay.waitExit(), 1) << relay.stderrText();
    const auto lines = messages(relay.stderrText());
    ASSERT_FALSE(lines.empty()) << relay.stderrText();
    EXPECT_EQ(lines.back(), fmt::format("state file {}/port-901: no room for its record: No space "
                                        "left on device",
                                        directory));
    std::filesystem::remove_all(directory);
}

// Without a directory named for it, a user's relay keeps its records in the user's runtime
// directory; only without one under /tmp, where another user may have made it first: the
// start then says what to do.
TEST(Startup, ADefaultStateDirectoryAnotherUserMadeIsRefusedWithWhatToDo) {
    if (geteuid() != 0) GTEST_SKIP() << "running the relay as another user needs root";
    const auto budget = budgetOf();
    constexpr int uid = 65533;  // the relay's user here; 65534 is the other one
    const std::string fallback = fmt::format("/tmp/kestrune-relay-{}", uid);
    std::filesystem::remove_all(fallback);
    char runtime[] = "/tmp/relay-test-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    ASSERT_EQ(chown(runtime, uid, uid), 0);
    // Empty: the relay's own default, not the fresh directory every test child gets.
    const ScopedEnvironment noState("KESTRUNE_RELAY_STATE_DIRECTORY", "");
    const ScopedEnvironment noService("RUNTIME_DIRECTORY", std::nullopt);
    const auto asTheUser = [&] {
        return std::make_unique<ChildProcess>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid", std::to_string(uid), "--regid",
                                     std::to_string(uid), "--clear-groups", RELAY_BINARY, "-http",
                                     "0", "-port", "901"});
    };
    const std::string remedy = "; set KESTRUNE_RELAY_STATE_DIRECTORY to a directory of this user's";
    for (const auto& [make, reason] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] {
                  ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
                  ASSERT_EQ(chown(fallback.c_str(), 65534, 65534), 0);
              },
              "must be owned by this user and writable by no one else"},
             {[&] { std::filesystem::create_symlink(runtime, fallback); },
              "a symbolic link, not a directory"}}) {
        SCOPED_TRACE(reason);
        make();
        {
            const ScopedEnvironment noSession("XDG_RUNTIME_DIR", std::nullopt);
            auto relay = asTheUser();
            EXPECT_EQ(relay->waitExit(), 1);
            const auto lines = messages(relay->stderrText());
            ASSERT_FALSE(lines.empty()) << relay->stderrText();
            EXPECT_EQ(lines.back(), "state directory " + fallback + ": " + reason + remedy);
        }
        {
            // With a runtime directory of its own, the user's relay never looks there.
            const ScopedEnvironment session("XDG_RUNTIME_DIR", std::string(runtime));
            auto relay = asTheUser();
            EXPECT_TRUE(relay->waitForStderr("starting server on port")) << relay->stderrText();
            EXPECT_FALSE(relay->waitExit(100ms)) << relay->stderrText();
            EXPECT_TRUE(std::filesystem::exists(std::string(runtime) + "/kestrune-relay/port-901"));
        }
        std::filesystem::remove_all(fallback);
    }
    std::filesystem::remove_all(runtime);
}

// Two relays that share a worker port, or where one's reply port or HTTP port is the
// other's worker or reply port, would take each other's replies or payments: the second
// is refused while the first lives, with what the port is to the first. The locks are
// names in the network namespace, not files: removing the state directory takes none.
TEST(Startup, APortALiveRelayHoldsIsRefused) {
    const auto budget = budgetOf();
    char directory[] = "/tmp/relay-test-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const ScopedEnvironment state("KESTRUNE_RELAY_STATE_DIRECTORY", std::string(directory));
    {
        RelayProcess first({901, 903});  // reply ports 902 and 904
        const auto http = first.httpPort();
        const auto refusals = [&] {
            return std::vector<std::pair<std::vector<std::string>, std::string>>{
                {{"-port", "903"}, "kestrune port 903 is in use by another relay as a kestrune port"},
                {{"-port", "902"},
                 "kestrune port 902 is in use by another relay as the reply port of its kestrune "
                 "port 901"},
                {{"-port", "900"},
                 "the reply port 901 of kestrune port 900 is in use by another relay as a "
                 "kestrune port"},
                {{"-port", std::to_string(http)},
                 fmt::format("kestrune port {} is in use by another relay as its HTTP port", http)},
                {{"-port", std::to_string(http - 1)},
                 fmt::format("the reply port {} of kestrune port {} is in use by another relay as "
                             "its HTTP port",
                             http, http - 1)},
                // Nothing listens on 901 itself (no worker here): the second relay could
                // serve HTTP there, and take the first's payments.
                {{"-http", "901", "-port", "907"},
                 "the HTTP port 901 is in use by another relay as a kestrune port"}};
        };
        const auto check = [&] {
            for (const auto& [args, line] : refusals()) {
                auto all = args;
                if (all.front() != "-http") all.insert(all.begin(), {"-http", "0", "-port", "907"});
                ChildProcess second(RELAY_BINARY, all);
                EXPECT_EQ(second.waitExit(), 1) << line;
                const auto lines = messages(second.stderrText());
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back(), line);
            }
        };
        check();
        // The state directory removed under the first (by a clean-up job, say): the second
        // still finds every port locked.
        std::filesystem::remove_all(directory);
        check();
        EXPECT_FALSE(first.process().waitExit(0ms));
    }
    // Once it has gone, they are free.
    RelayProcess after({902, 900});
    std::filesystem::remove_all(directory);
}

}  // namespace
