// The real binary started with a listening socket passed in the way a service manager
// passes it (descriptor 3, LISTEN_FDS, LISTEN_PID).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace testing_support;

namespace {

// A socket of `type` bound to `address` (a numeric IPv4 or IPv6 address) and `port`,
// listening when `listening`; -1 on failure.
int boundSocket(const std::string& address, std::int64_t port, int type = SOCK_STREAM,
                bool listening = true) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = socket(storage.ss_family, type, 0);
    if (fd < 0) return -1;
    if (storage.ss_family == AF_INET6) {
        // "::" then takes IPv4 clients as well, as the relay's own listener does.
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        (listening && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::int64_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Closes the test's descriptors however the test ends.
struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
        for (const int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
};

class PassedSocket : public testing::TestWithParam<std::string> {};

// The relay serves on the passed socket and never binds -http, here a port another
// socket holds, which would be fatal if it tried.
TEST_P(PassedSocket, IsServedInsteadOfTheHttpPort) {
    const auto loopback = GetParam();
    const bool ipv6 = loopback == "::1";
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    Descriptors sockets{{boundSocket(loopback, freePort()), boundSocket("::", freePort())}};
    const int passed = sockets.fds[0];
    ASSERT_GE(passed, 0);
    ASSERT_GE(sockets.fds[1], 0);
    const auto passedPort = localPort(passed);
    const auto occupiedPort = localPort(sockets.fds[1]);

    const ScopedEnvironment budget("KESTRUNE_RELAY_MEMORY_BUDGET", "64M");
    ChildProcess relay(RELAY_BINARY,
                       {"-http", std::to_string(occupiedPort), "-port", std::to_string(p),
                        "-timeout", "5"},
                       std::nullopt, PassedSockets{{passed}, std::nullopt});
    // Only the relay's copy is left: whatever accepts now is the relay.
    close(passed);
    sockets.fds[0] = -1;

    ASSERT_TRUE(relay.waitForStderr("starting server on port " + std::to_string(passedPort) + "\n"))
        << relay.stderrText();
    HttpConnection connection(passedPort, ipv6);
    ASSERT_TRUE(connection.send(requestText("POST", "/pay", "amount=12.50")));
    auto response = connection.readResponse(10s);
    ASSERT_TRUE(response) << relay.stderrText();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "amount=12.50");
    EXPECT_EQ(worker.calls(), 1);

    EXPECT_FALSE(relay.waitExit(0ms)) << relay.stderrText();
    EXPECT_EQ(logMessages(relay.stderrText()),
              (std::vector<std::string>{"using kestrune ports [" + std::to_string(p) + "]",
                                        "memory budget for bodies: 67108864 bytes (from "
                                        "KESTRUNE_RELAY_MEMORY_BUDGET)",
                                        "starting server on port " + std::to_string(passedPort),
                                        "-http " + std::to_string(occupiedPort) +
                                            " is not used: serving the socket passed in, on port " +
                                            std::to_string(passedPort)}));
}

// Without -http there is nothing to say of it: the start lines alone.
TEST(SocketActivation, WithoutHttpNothingIsSaidOfIt) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    Descriptors sockets{{boundSocket("127.0.0.1", freePort())}};
    ASSERT_GE(sockets.fds[0], 0);
    const auto passedPort = localPort(sockets.fds[0]);
    const ScopedEnvironment budget("KESTRUNE_RELAY_MEMORY_BUDGET", "64M");
    ChildProcess relay(RELAY_BINARY, {"-port", std::to_string(p)}, std::nullopt,
                       PassedSockets{{sockets.fds[0]}, std::nullopt});
    ASSERT_TRUE(relay.waitForStderr("starting server on port " + std::to_string(passedPort) + "\n"))
        << relay.stderrText();
    auto response = httpRequest(passedPort, "POST", "/", "x", 10s);
    ASSERT_TRUE(response) << relay.stderrText();
    EXPECT_EQ(countLines(relay.stderrText(), ""), 3) << relay.stderrText();
}

INSTANTIATE_TEST_SUITE_P(SocketActivation, PassedSocket, testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? "IPv6" : "IPv4"; });

// Variables meant for another process, such as a parent that was activated itself, are
// not the relay's: it binds -http as usual and leaves the socket alone.
TEST(SocketActivation, ListenPidOfAnotherProcessIsIgnored) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    Descriptors sockets{{boundSocket("127.0.0.1", freePort())}};
    ASSERT_GE(sockets.fds[0], 0);
    const auto httpPort = freePort();

    ChildProcess relay(RELAY_BINARY,
                       {"-http", std::to_string(httpPort), "-port", std::to_string(p), "-timeout",
                        "5"},
                       std::nullopt, PassedSockets{{sockets.fds[0]}, getpid()});
    ASSERT_TRUE(relay.waitForStderr("starting server on port " + std::to_string(httpPort) + "\n"))
        << relay.stderrText();
    waitUntil([&] { return HttpConnection::canConnect(httpPort) || relay.waitExit(0ms); }, 10s,
              /*interval=*/10ms);
    ASSERT_TRUE(HttpConnection::canConnect(httpPort)) << relay.stderrText();
    auto response = httpRequest(httpPort, "POST", "/", "x", 10s);
    ASSERT_TRUE(response) << relay.stderrText();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "x");
    // The start lines only: nothing about a passed socket.
    EXPECT_EQ(countLines(relay.stderrText(), ""), 3) << relay.stderrText();
}

struct RejectedCase {
    std::string name;
    std::function<std::vector<int>()> sockets;
    std::string message;
};
void PrintTo(const RejectedCase& c, std::ostream* out) {
    *out << c.name;
}

int unixListener() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address{AF_UNIX, {}};
    // A bare family asks the kernel for a fresh abstract name.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)) != 0 ||
        listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class RejectedSocket : public testing::TestWithParam<RejectedCase> {};

// What the relay cannot serve on is fatal rather than silently replaced by -http: the
// service manager would otherwise believe its socket served.
TEST_P(RejectedSocket, IsFatalBeforeTheStartLine) {
    Descriptors sockets{GetParam().sockets()};
    for (const int fd : sockets.fds) ASSERT_GE(fd, 0);
    const ScopedEnvironment budget("KESTRUNE_RELAY_MEMORY_BUDGET", "64M");
    ChildProcess relay(RELAY_BINARY,
                       {"-http", std::to_string(freePort()), "-port", "901", "-timeout", "5"},
                       std::nullopt, PassedSockets{sockets.fds, std::nullopt});
    EXPECT_EQ(relay.waitExit(), 1);
    EXPECT_EQ(logMessages(relay.stderrText()),
              (std::vector<std::string>{
                  "using kestrune ports [901]",
                  "memory budget for bodies: 67108864 bytes (from KESTRUNE_RELAY_MEMORY_BUDGET)",
                  GetParam().message}));
}

const std::string notListening = "socket activation: descriptor 3 is not a listening TCP socket";

INSTANTIATE_TEST_SUITE_P(
    SocketActivation, RejectedSocket,
    testing::Values(
        RejectedCase{"TcpNotListening",
                     [] { return std::vector{boundSocket("127.0.0.1", 0, SOCK_STREAM, false)}; },
                     notListening},
        RejectedCase{"Udp",
                     [] { return std::vector{boundSocket("127.0.0.1", 0, SOCK_DGRAM, false)}; },
                     notListening},
        RejectedCase{"UnixListener", [] { return std::vector{unixListener()}; }, notListening},
        RejectedCase{"TwoTcpListeners",
                     [] {
                         return std::vector{boundSocket("127.0.0.1", 0), boundSocket("::1", 0)};
                     },
                     "socket activation: LISTEN_FDS=2: one listening socket expected"}),
    [](const auto& info) { return info.param.name; });

// The port a worker or its reply port must not share is the one actually served: the
// passed socket's when there is one, whatever -http says.
struct ServedPortCase {
    std::string name;
    bool passSocket;
    std::function<std::vector<std::int64_t>(std::int64_t served)> workerPorts;
    // The fatal line, given the port served; none: the relay serves.
    std::function<std::string(std::int64_t served)> fatal;
};
void PrintTo(const ServedPortCase& c, std::ostream* out) { *out << c.name; }

class ServedPort : public testing::TestWithParam<ServedPortCase> {};

TEST_P(ServedPort, IsTheOneWorkerPortsAreCheckedAgainst) {
    const auto& c = GetParam();
    Descriptors sockets;
    std::vector<std::string> args;
    std::int64_t served = 0;
    if (c.passSocket) {
        sockets.fds.push_back(boundSocket("127.0.0.1", 0));
        ASSERT_GE(sockets.fds.back(), 0);
        served = localPort(sockets.fds.back());
    } else {
        served = freePort();
        args = {"-http", std::to_string(served)};
    }
    for (const auto p : c.workerPorts(served)) args.insert(args.end(), {"-port", std::to_string(p)});
    ChildProcess relay(RELAY_BINARY, args, std::nullopt,
                       PassedSockets{sockets.fds, std::nullopt});
    ASSERT_TRUE(relay.waitForStderr("starting server on port " + std::to_string(served)))
        << relay.stderrText();
    if (!c.fatal) {
        EXPECT_FALSE(relay.waitExit(300ms)) << relay.stderrText();
        EXPECT_TRUE(HttpConnection::canConnect(served));
        return;
    }
    EXPECT_EQ(relay.waitExit(), 1);
    const auto messages = logMessages(relay.stderrText());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.fatal(served));
}

INSTANTIATE_TEST_SUITE_P(
    SocketActivation, ServedPort,
    testing::Values(
        ServedPortCase{"PassedSocketOnAWorkerPort", true,
                       [](std::int64_t served) { return std::vector<std::int64_t>{served}; },
                       [](std::int64_t served) {
                           return "kestrune port " + std::to_string(served) + " is the http port";
                       }},
        ServedPortCase{"PassedSocketOnAReplyPort", true,
                       [](std::int64_t served) { return std::vector<std::int64_t>{served - 1}; },
                       [](std::int64_t served) {
                           return "the reply port of kestrune port " + std::to_string(served - 1) +
                                  " is the http port " + std::to_string(served);
                       }},
        ServedPortCase{"HttpPortOnAWorkerPort", false,
                       [](std::int64_t served) { return std::vector<std::int64_t>{served}; },
                       [](std::int64_t served) {
                           return "kestrune port " + std::to_string(served) + " is the http port";
                       }},
        // With a passed socket, the -http default (8080) is not served: a worker there,
        // or answering there, is no collision.
        ServedPortCase{"PassedSocketLeavesTheDefaultHttpPortFree", true,
                       [](std::int64_t) { return std::vector<std::int64_t>{8080}; }, nullptr},
        ServedPortCase{"PassedSocketLeavesTheDefaultReplyPortFree", true,
                       [](std::int64_t) { return std::vector<std::int64_t>{8079}; }, nullptr}),
    [](const auto& info) { return info.param.name; });

}  // namespace
