// Requests through the real binary to workers over TCP: every outcome a client can see.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <random>

#include "support/checks.hpp"
#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

std::string randomBytes(std::size_t size) {
    std::mt19937 random(42);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

TEST(Relay, RoundTripIsByteForByteWhateverTheMethodAndPath) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    const auto big = randomBytes((1 << 20) + 17);
    for (const auto& [method, target, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/pay", big}, {"PUT", "/x/y", "put"}, {"GET", "/", ""},
             {"DELETE", "/?q=1", std::string("\0\r\n\xff", 4)}}) {
        auto response = httpRequest(relay.httpPort(), method, target, body);
        ASSERT_TRUE(response) << method << " " << target;
        EXPECT_EQ(response->status, 200);
        EXPECT_TRUE(response->body == body) << method << " " << target;
    }
    EXPECT_EQ(worker.requests().size(), 4u);
    EXPECT_TRUE(worker.requests()[0] == big);
    EXPECT_EQ(relay.log().find("kestrune failed"), std::string::npos);
    // A successful request logs nothing.
    EXPECT_EQ(countLines(relay.log(), ""), 2);
}

// The reply port is re-opened for every request: thousands in a row on one worker, over
// one keep-alive connection, must never find it still taken.
TEST(Relay, ThousandsOfRequestsInARowOnOneWorker) {
    const auto p = freeWorkerPort();
    ChildProcess sampleWorker(SAMPLE_WORKER_BINARY, {"-port", std::to_string(p)});
    ASSERT_TRUE(sampleWorker.waitForStderr("serving"));
    RelayProcess relay({p});
    HttpConnection connection(relay.httpPort());
    for (int i = 0; i < 3000; ++i) {
        const auto body = "payment " + std::to_string(i);
        ASSERT_TRUE(connection.send(requestText("POST", "/", body)));
        auto response = connection.readResponse(10s);
        ASSERT_TRUE(response) << i;
        ASSERT_EQ(response->status, 200) << i << "\n" << relay.log();
        ASSERT_EQ(response->body, body);
    }
    EXPECT_EQ(countLines(relay.log(), ""), 2) << relay.log();
}

TEST(Relay, EmptyReplyIsAnEmpty200) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, [](WorkerCall& call) {
        call.readRequest();
        call.reply("");
    });
    RelayProcess relay({p});
    auto response = httpRequest(relay.httpPort(), "POST", "/", "something");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->header("Content-Length"), "0");
}

TEST(Relay, WorkersAreUsedInTurn) {
    const auto ports = freeWorkerPorts(3);
    std::mutex mutex;
    std::vector<std::int64_t> order;
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(p, [&, p](WorkerCall& call) {
            {
                std::lock_guard lock(mutex);
                order.push_back(p);
            }
            FakeWorker::echo(call);
        }));
    }
    RelayProcess relay(ports);
    for (int i = 0; i < 4; ++i) {
        auto response = httpRequest(relay.httpPort(), "POST", "/", "r" + std::to_string(i));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "r" + std::to_string(i));
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{ports[0], ports[1], ports[2], ports[0]}));
}

// One request, and how long its answer took.
struct TimedResponse {
    std::optional<HttpResponse> response;
    Clock::duration took;
};
TimedResponse timedRequest(std::int64_t port, std::string_view body) {
    const auto start = Clock::now();
    auto response = httpRequest(port, "POST", "/", body);
    return {std::move(response), Clock::now() - start};
}

// A worker that replies after `delayMs`, echoing.
FakeWorker::Behaviour slowEcho(int delayMs) {
    return [delayMs](WorkerCall& call) {
        auto request = call.readRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        call.reply(request);
    };
}

struct BusyCase {
    std::string name;
    std::chrono::milliseconds workerDelay;  // how long the first request holds the only worker
    int status;                             // what the second request gets
    std::chrono::milliseconds atLeast, below;
};
void PrintTo(const BusyCase& c, std::ostream* out) { *out << c.name; }

class BusyWorker : public testing::TestWithParam<BusyCase> {};

// A second request waits up to about a second for the only worker: it is served if the
// worker frees up in time, and turned away with 503 otherwise.
TEST_P(BusyWorker, SecondRequestWaitsAboutASecond) {
    const auto& c = GetParam();
    const auto p = freeWorkerPort();
    FakeWorker worker(p, slowEcho(static_cast<int>(c.workerDelay.count())));
    RelayProcess relay({p});
    auto first = std::async(std::launch::async,
                            [&] { return httpRequest(relay.httpPort(), "POST", "/", "first"); });
    std::this_thread::sleep_for(200ms);
    const auto [second, waited] = timedRequest(relay.httpPort(), "second");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, c.status);
    EXPECT_EQ(second->body, c.status == 200 ? "second" : "");
    EXPECT_GE(waited, c.atLeast);
    EXPECT_LT(waited, c.below);
    EXPECT_EQ(countLines(relay.log(), "resources are exhausted"), c.status == 503 ? 1 : 0);
    auto firstResponse = first.get();
    ASSERT_TRUE(firstResponse);
    EXPECT_EQ(firstResponse->body, "first");
}

INSTANTIATE_TEST_SUITE_P(
    Relay, BusyWorker,
    testing::Values(BusyCase{"TurnedAway", 2500ms, 503, 900ms, 2300ms},
                    BusyCase{"ServedWhenTheWorkerFreesUpInTime", 500ms, 200, 100ms, 1000ms}),
    [](const auto& info) { return info.param.name; });

// A worker that never connects back, whatever it does with the request.
void silent(WorkerCall& call) { call.readRequest(); }

TEST(Relay, SilentWorkerTimesOutWith500AndThePortComesBack) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, silent);
    RelayProcess relay({p}, {"-timeout", "1"});
    for (int i = 1; i <= 2; ++i) {  // the second finds the port back in the pool
        const auto [response, waited] = timedRequest(relay.httpPort(), "x");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 500);
        EXPECT_EQ(response->body, "");
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 3s);
        // The port comes back once a late reply can no longer be expected.
        const auto timedOut = Clock::now();
        ASSERT_TRUE(waitForLines(relay, "could not open connection on listener", i));
        EXPECT_GE(Clock::now() - timedOut, 800ms);
    }
    const auto line =
        "kestrune failed to return to us in 1 seconds, releasing port " + std::to_string(p);
    EXPECT_EQ(countLines(relay.log(), line), 2) << relay.log();
}

TEST(Relay, ZeroOrNegativeTimeoutEndsTheWaitAtOnce) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    for (const std::string timeout : {"0", "-5"}) {
        RelayProcess relay({p}, {"-timeout", timeout});
        auto response = httpRequest(relay.httpPort(), "POST", "/", "x");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 500);
        EXPECT_TRUE(relay.waitForLog("kestrune failed to return to us in " + timeout +
                                     " seconds, releasing port " + std::to_string(p)));
    }
}

struct FailureCase {
    std::string name;
    FakeWorker::Behaviour behaviour;  // null: no worker at all
    bool holdReplyPort;
    std::string logLine;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class WorkerFailures : public testing::TestWithParam<FailureCase> {};

// Each failure ends with 500 and its own log line, and leaves the port usable: once the
// fault is gone, the same port serves again.
TEST_P(WorkerFailures, EndWith500AndTheirLogLine) {
    const auto& c = GetParam();
    const auto p = freeWorkerPort();
    std::unique_ptr<FakeWorker> worker;
    if (c.behaviour) worker = std::make_unique<FakeWorker>(p, c.behaviour);
    int holder = -1;
    if (c.holdReplyPort) {
        holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(p + 1));
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(holder, 1), 0);
    }
    RelayProcess relay({p}, {"-timeout", "1"});
    for (int i = 1; i <= 2; ++i) {
        auto response = httpRequest(relay.httpPort(), "POST", "/", "payment");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 500);
        EXPECT_EQ(response->body, "");
        // After a time-out the port comes back only once its drain has run out.
        const int timeouts = countLines(relay.log(), "kestrune failed to return to us");
        ASSERT_TRUE(waitForLines(relay, "could not open connection on listener", timeouts));
    }
    EXPECT_TRUE(relay.waitForLog(c.logLine)) << relay.log();

    if (holder >= 0) close(holder);
    worker.reset();
    worker = std::make_unique<FakeWorker>(p);
    auto healed = httpRequest(relay.httpPort(), "POST", "/", "healed");
    ASSERT_TRUE(healed);
    EXPECT_EQ(healed->status, 200) << relay.log();
    EXPECT_EQ(healed->body, "healed");
}

INSTANTIATE_TEST_SUITE_P(
    Relay, WorkerFailures,
    testing::Values(
        FailureCase{"NoWorker", nullptr, false, "failed to connect to kestrune"},
        FailureCase{"ReplyPortTaken", FakeWorker::echo, true, "could not open response listener"},
        FailureCase{"ReplyOnTheRequestConnection",
                    [](WorkerCall& call) {
                        call.readRequest();
                        sendAll(call.requestFd, "reply in the wrong place");
                    },
                    false, "kestrune failed to return to us in 1 seconds"},
        FailureCase{"ResetReply",
                    [](WorkerCall& call) {
                        call.readRequest();
                        const int fd = call.connectBack();
                        sendAll(fd, "partial");
                        linger reset{1, 0};
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        close(fd);
                    },
                    false, "could not read response body"}),
    [](const auto& info) { return info.param.name; });

TEST(Relay, EarlyConnectBackIsAcceptedAsUsual) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, [](WorkerCall& call) {
        // Connect back before the request has even been read.
        const int fd = call.connectBack();
        auto request = call.readRequest();
        sendAll(fd, "early:" + request);
        close(fd);
    });
    RelayProcess relay({p});
    auto response = httpRequest(relay.httpPort(), "POST", "/", "pay");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "early:pay");
}

struct LateReplyCase {
    std::string name;
    std::function<void(WorkerCall&, const std::string& request)> lateReply;
    std::size_t lateBytes;
};
void PrintTo(const LateReplyCase& c, std::ostream* out) { *out << c.name; }

class LateReply : public testing::TestWithParam<LateReplyCase> {};

// The first request's reply comes after the relay has given up on it. A worker serves one
// request at a time, so that late reply reaches the relay before the next request's
// reply: the next requests on the same keep-alive connection must still get their own,
// and the late one is read to its end and discarded.
TEST_P(LateReply, NeverReachesTheNextRequest) {
    const auto& c = GetParam();
    const auto p = freeWorkerPort();
    FakeWorker worker(
        p,
        [&c](WorkerCall& call) {
            auto request = call.readRequest();
            if (call.index == 0) return c.lateReply(call, request);
            call.reply("reply to " + request);
        },
        /*serial=*/true);
    RelayProcess relay({p}, {"-timeout", "1"});
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/", "first")));
    auto first = connection.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 500);
    EXPECT_EQ(first->body, "");

    for (const std::string body : {"second", "third"}) {
        ASSERT_TRUE(connection.send(requestText("POST", "/", body)));
        auto response = connection.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << relay.log();
        EXPECT_EQ(response->body, "reply to " + body);
    }
    EXPECT_TRUE(connection.unread.empty());
    EXPECT_TRUE(relay.waitForLog("discarded a late reply of " + std::to_string(c.lateBytes) +
                                 " bytes from kestrune port " + std::to_string(p)));
}

INSTANTIATE_TEST_SUITE_P(
    Relay, LateReply,
    testing::Values(
        LateReplyCase{"WholeReplyAfterTheWait",
                      [](WorkerCall& call, const std::string& request) {
                          std::this_thread::sleep_for(1500ms);
                          call.reply("reply to " + request);
                      },
                      14},
        LateReplyCase{"ReplyStillStreamingWhenTheWaitEnds",
                      [](WorkerCall& call, const std::string&) {
                          const int fd = call.connectBack();
                          sendAll(fd, "half a rep");
                          std::this_thread::sleep_for(1500ms);
                          sendAll(fd, "ly");
                          close(fd);
                      },
                      12}),
    [](const auto& info) { return info.param.name; });

// A worker that never replies at all holds its port only until the drain runs out.
TEST(Relay, WorkerThatNeverRepliesGetsItsPortBackAfterTheDrain) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, silent);
    RelayProcess relay({p}, {"-timeout", "1"});
    auto first = httpRequest(relay.httpPort(), "POST", "/", "x");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 500);
    // While the late reply may still come the port is kept out of the pool.
    auto meanwhile = httpRequest(relay.httpPort(), "POST", "/", "y");
    ASSERT_TRUE(meanwhile);
    EXPECT_TRUE(meanwhile->status == 503 || meanwhile->status == 500) << meanwhile->status;
    EXPECT_TRUE(waitForLines(relay, "could not open connection on listener", 1));
}

TEST(Relay, EveryPortIsUsableAgainAfterARunOfFailures) {
    const auto ports = freeWorkerPorts(4);
    std::atomic<bool> healthy{false};
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(p, [&](WorkerCall& call) {
            if (healthy) return FakeWorker::echo(call);
            call.readRequest();  // and never reply
        }));
    }
    RelayProcess relay(ports, {"-timeout", "1"});
    std::vector<std::future<std::optional<HttpResponse>>> failing;
    for (int i = 0; i < 8; ++i) {
        failing.push_back(std::async(std::launch::async, [&] {
            return httpRequest(relay.httpPort(), "POST", "/", "lost");
        }));
    }
    int timedOut = 0;
    for (auto& f : failing) {
        auto response = f.get();
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->status == 500 || response->status == 503) << response->status;
        timedOut += response->status == 500;
    }
    // Each timed-out port comes back once its drain has run out.
    ASSERT_TRUE(waitForLines(relay, "could not open connection on listener", timedOut));
    healthy = true;
    expectEveryPortServes(relay, ports.size());
}

TEST(Relay, SampleWorkerServesThroughTheRelay) {
    const auto ports = freeWorkerPorts(2);
    ChildProcess echo(SAMPLE_WORKER_BINARY, {"-port", std::to_string(ports[0])});
    ChildProcess fixed(SAMPLE_WORKER_BINARY,
                       {"-port", std::to_string(ports[1]), "-reply", "accepted", "-delay", "50"});
    ASSERT_TRUE(echo.waitForStderr("serving"));
    ASSERT_TRUE(fixed.waitForStderr("serving"));
    RelayProcess relay(ports);
    const auto body = randomBytes(100000);
    auto echoed = httpRequest(relay.httpPort(), "POST", "/", body);
    auto accepted = httpRequest(relay.httpPort(), "POST", "/", body);
    ASSERT_TRUE(echoed && accepted);
    EXPECT_TRUE(echoed->body == body);
    EXPECT_EQ(accepted->body, "accepted");
}

}  // namespace

namespace {

TEST(Relay, PortsOutsideTheTcpRangeFailTheirStep) {
    // 65535 and 70000 have no valid reply port; -1 would mean "any port"; 0 can't be
    // connected to.
    RelayProcess relay({65535, 70000, -1, 0}, {"-timeout", "1"});
    for (int i = 0; i < 4; ++i) {
        auto response = httpRequest(relay.httpPort(), "POST", "/", "x");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 500);
    }
    EXPECT_TRUE(relay.waitForLog("failed to connect to kestrune"));
    EXPECT_EQ(countLines(relay.log(), "could not open response listener"), 3) << relay.log();
    EXPECT_EQ(countLines(relay.log(), "failed to connect to kestrune"), 1) << relay.log();
}

// The response must be written within 10 s of the request head; a reply that comes
// later than that, even within the relay's own wait, cannot reach the client.
TEST(Relay, ReplyAfterTheWriteTimeoutIsNeverDelivered) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, [](WorkerCall& call) {
        auto request = call.readRequest();
        if (call.index == 0) std::this_thread::sleep_for(10500ms);
        call.reply(request);
    });
    RelayProcess relay({p});
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/", "too late")));
    EXPECT_TRUE(connection.waitClosed(20s));
    EXPECT_TRUE(connection.unread.empty()) << connection.unread;
    // The relay itself saw no failure and serves on.
    EXPECT_EQ(relay.log().find("kestrune failed"), std::string::npos);
    auto response = httpRequest(relay.httpPort(), "POST", "/", "next");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "next");
}

}  // namespace
