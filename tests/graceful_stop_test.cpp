// Stopping the real binary with SIGTERM or SIGINT: what is under way is finished, nothing
// new is taken, and a relay started on the same listening socket carries on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/fake_worker.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/time_scale.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

TEST(GracefulStop, FinishesWhatIsUnderWayAndTakesNothingNew) {
    const auto p = freeWorkerPort();
    std::atomic<bool> replyAccepted{false};
    // Held until the stop is under way, so that its reply comes after the signal.
    Gate inFlightGoesOn;
    FakeWorker worker(p, [&](WorkerCall& call) {
        auto request = call.readRecorded();
        if (request != "in flight") return (void)call.reply("reply to " + request);
        inFlightGoesOn.wait();
        replyAccepted = call.reply("reply to " + request);
    });
    const OpenAtTheEnd goesOnAtTheEnd(inFlightGoesOn);
    RelayProcess relay({p});
    const auto pid = relay.process().pid();

    // A keep-alive connection between requests, and one accepted without a request yet.
    HttpConnection idle(relay.httpPort());
    ASSERT_TRUE(idle.send(requestText("GET", "/", "")));
    auto idleResponse = idle.readResponse(10s);
    ASSERT_TRUE(idleResponse);
    EXPECT_EQ(idleResponse->header("Connection"), std::nullopt);
    auto first = std::async(std::launch::async, [&] {
        HttpConnection connection(relay.httpPort());
        connection.send(requestText("POST", "/pay", "in flight"));
        return connection.readResponse(20s);
    });
    // Once the worker has read the payment whole, the relay has closed its connection to
    // the worker: the count below moves only with the client connection.
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == 2; }));
    const int descriptors = openDescriptors(pid);
    HttpConnection notYetAsked(relay.httpPort());
    ASSERT_TRUE(waitUntil([&] { return openDescriptors(pid) > descriptors; }))
        << "the relay never accepted the connection";

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(relay.waitForLog("stopping on signal 15")) << relay.log();
    // Nothing new is accepted: the listening socket is gone.
    ASSERT_TRUE(waitUntil([&] { return !HttpConnection::canConnect(relay.httpPort()); }, 2s));
    // Waiting between requests: closed at once.
    EXPECT_TRUE(idle.waitClosed(2s));

    // Accepted before the stop: its first request is still served, and ends the connection.
    ASSERT_TRUE(notYetAsked.send(requestText("POST", "/", "just in time")));
    inFlightGoesOn.open();
    auto late = notYetAsked.readResponse(20s);
    ASSERT_TRUE(late) << relay.log();
    EXPECT_EQ(late->header("Connection"), "close");
    EXPECT_TRUE(notYetAsked.waitClosed(5s));
    // As a client does once it has its answer: the relay's lingering close on it then
    // ends at once, and the stop need not wait that out.
    notYetAsked.close();

    // Under way: answered with its own reply, and the worker's reply was taken.
    auto response = first.get();
    ASSERT_TRUE(response) << relay.log();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "reply to in flight");
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_EQ(relay.process().waitExit(30s), 0) << relay.log();
    EXPECT_TRUE(replyAccepted);
    EXPECT_NE(relay.log().find("stopped: everything in flight was finished"), std::string::npos)
        << relay.log();
}

TEST(GracefulStop, ASecondSignalEndsTheProcessAtOnce) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, [](WorkerCall& call) { call.readRequest(); });  // never replies
    RelayProcess relay({p});
    const auto pid = relay.process().pid();
    auto pending = std::async(std::launch::async,
                              [&] { return httpRequest(relay.httpPort(), "POST", "/", "x", 30s); });
    ASSERT_TRUE(waitUntil([&] { return worker.calls() == 1; }));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_TRUE(relay.waitForLog("stopping on signal 2")) << relay.log();
    EXPECT_FALSE(relay.process().waitExit(300ms)) << "the stop did not wait for the request";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(relay.process().waitExit(2s), 1) << relay.log();
    EXPECT_TRUE(relay.waitForLog("stopping at once on a second signal 15")) << relay.log();
    pending.get();
}

// A reload or a log rotation sent out of habit must not end a relay with a payment at its
// worker: the payment is answered and the relay serves on.
TEST(GracefulStop, HabitualSignalsAreIgnoredWithAPaymentInFlight) {
    const auto p = freeWorkerPort();
    std::atomic<bool> mayReply{false};
    FakeWorker worker(p, [&](WorkerCall& call) {
        auto payment = call.readRecorded();
        call.closeRequest();
        waitUntil([&] { return mayReply.load(); });
        call.reply(payment);
    });
    RelayProcess relay({p});
    const auto pid = relay.process().pid();
    auto pending = std::async(std::launch::async,
                              [&] { return httpRequest(relay.httpPort(), "POST", "/", "pay", 30s); });
    ASSERT_TRUE(waitUntil([&] { return worker.calls() == 1; }));
    for (const int signal : {SIGHUP, SIGUSR1, SIGUSR2}) ASSERT_EQ(kill(pid, signal), 0);
    ASSERT_TRUE(relay.waitForLog("ignored signal 12 (USR2)")) << relay.log();
    EXPECT_TRUE(relay.waitForLog("ignored signal 1 (HUP)")) << relay.log();
    mayReply = true;
    const auto answer = pending.get();
    ASSERT_TRUE(answer) << relay.log();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "pay");
    EXPECT_FALSE(relay.process().waitExit(100ms)) << relay.log();
    const auto next = httpRequest(relay.httpPort(), "POST", "/", "next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

// A listening socket held by the test, as a service manager holds it, passed to relay A
// and, once A has stopped, to relay B. Clients keep paying throughout: each payment gets
// its own reply or, if no worker was free in time, a 503, and reaches a worker at most
// once; none meets a refused or broken connection.
TEST(GracefulStop, RestartOnAHeldSocketLosesNoPayment) {
    const auto ports = freeWorkerPorts(2);
    std::mutex mutex;
    std::multiset<std::string> processed;
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(
            p,
            [&](WorkerCall& call) {
                auto request = call.readRequest();
                if (call.broken) return;
                {
                    std::lock_guard lock(mutex);
                    processed.insert(request);
                }
                std::this_thread::sleep_for(5ms);  // its work: payments are under way at a stop
                call.reply("reply to " + request);
            },
            /*serial=*/true));
    }
    // Held by the test, as a service manager holds the relay's, and passed to one relay
    // after another.
    const LoopbackListener held(1024);
    ASSERT_GE(held.fd, 0);
    const int listener = held.fd;
    const std::int64_t port = held.port;

    std::vector<std::string> args{"-http", std::to_string(freePort()), "-timeout", "2"};
    for (auto p : ports) args.insert(args.end(), {"-port", std::to_string(p)});
    auto relayA = std::make_unique<ChildProcess>(RELAY_BINARY, args, std::nullopt,
                                                 PassedSockets{{listener}, std::nullopt});
    ASSERT_TRUE(relayA->waitForStderr("starting server on port " + std::to_string(port)));

    std::atomic<bool> running{true};
    std::atomic<int> sent{0}, ok{0}, turnedAway{0}, broken{0}, wrong{0};
    std::atomic<long> longestMs{0};
    std::set<std::string> answered;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; running && i < 5000; ++i) {
                const auto body = "client " + std::to_string(c) + " payment " + std::to_string(i);
                const auto start = Clock::now();
                ++sent;
                auto response = httpRequest(port, "POST", "/pay", body, 30s);
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                longestMs = std::max(longestMs.load(), static_cast<long>(took));
                if (!response) {
                    ++broken;
                } else if (response->status == 503) {
                    ++turnedAway;
                } else if (response->status == 200 && response->body == "reply to " + body) {
                    ++ok;
                    std::lock_guard lock(mutex);
                    answered.insert(body);
                } else {
                    ++wrong;
                }
            }
        });
    }
    ASSERT_TRUE(waitUntil([&] { return ok > 100; }));
    ASSERT_EQ(kill(relayA->pid(), SIGTERM), 0);
    EXPECT_EQ(relayA->waitExit(30s), 0) << relayA->stderrText();
    const int okAtSwitch = ok;
    ChildProcess relayB(RELAY_BINARY, args, std::nullopt, PassedSockets{{listener}, std::nullopt});
    EXPECT_TRUE(waitUntil([&] { return ok > okAtSwitch + 100; }, 20s)) << relayB.stderrText();
    running = false;
    for (auto& client : clients) client.join();

    std::printf("%d payments sent, %d answered with their reply, %d turned away, %d broken, %d "
                "wrong; longest wait %ld ms\n",
                sent.load(), ok.load(), turnedAway.load(), broken.load(), wrong.load(),
                longestMs.load());
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(wrong, 0);
    std::lock_guard lock(mutex);
    // Every payment a worker processed was answered with its reply, and none twice.
    EXPECT_EQ(std::set<std::string>(processed.begin(), processed.end()).size(), processed.size());
    EXPECT_EQ(std::set<std::string>(processed.begin(), processed.end()), answered);
}

// A state directory shared by the relays of one test, as systemd's runtime directory is
// shared by the processes of one service.
struct SharedStateDirectory {
    SharedStateDirectory() {
        char name[] = "/tmp/relay-test-state-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        path = name;
        setenv("KESTRUNE_RELAY_STATE_DIRECTORY", path.c_str(), 1);
    }
    ~SharedStateDirectory() {
        unsetenv("KESTRUNE_RELAY_STATE_DIRECTORY");
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// A worker that holds payment "A" until `flag` is set, then answers it; others at once.
FakeWorker::Behaviour answersAOnlyOnceSet(const std::atomic<bool>& flag) {
    return [&flag](WorkerCall& call) {
        auto request = call.readRecorded();
        if (request == "A") waitUntil([&] { return flag.load(); }, 20s);
        call.reply("reply to " + request);
    };
}

// A relay killed while a worker holds a payment: the worker still answers it, on p + 1,
// to whoever listens there. The next relay keeps that port out of its pool until the
// late reply has been discarded, so no client of its ever gets it.
// The next relay takes over the hold that `holdLine` names: meanwhile the port is not
// handed out (the one worker is still busy with A: B is turned away at the end of its wait
// for a port, which portWaitLimits shortens), A's reply, once let go, is drained, and then
// the port serves C.
const BinaryLimits portWaitLimits{.portWait = scaled(100ms)};

void expectHeldUntilTheLateReply(RelayProcess& next, std::int64_t p, std::atomic<bool>& mayAnswerA,
                                 const std::string& holdLine) {
    ASSERT_TRUE(next.waitForLog("kestrune port " + std::to_string(p) + holdLine)) << next.log();
    auto meanwhile = httpRequest(next.httpPort(), "POST", "/", "B");
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->status, 503);
    mayAnswerA = true;
    ASSERT_TRUE(next.waitForLog("discarded a late reply of 10 bytes from kestrune port " +
                                std::to_string(p)))
        << next.log();
    auto after = httpRequest(next.httpPort(), "POST", "/", "C");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "reply to C");
}

TEST(GracefulStop, AKilledRelaysLateReplyNeverReachesTheNextRelaysClient) {
    SharedStateDirectory state;
    const ScopedBinaryLimits limits(portWaitLimits);
    const auto p = freeWorkerPort();
    std::atomic<bool> mayAnswerA{false};
    FakeWorker worker(p, answersAOnlyOnceSet(mayAnswerA), /*serial=*/true);
    auto first = std::make_unique<RelayProcess>(std::vector<std::int64_t>{p},
                                                std::vector<std::string>{"-timeout", "5"});
    auto lost = std::async(std::launch::async, [&] {
        return httpRequest(first->httpPort(), "POST", "/", "A", 20s);
    });
    // The worker holds all of A before the kill: a relay killed while still sending
    // resets the request, and the worker would answer nothing late.
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == 1; }));
    first->process().kill();
    EXPECT_FALSE(lost.get());

    RelayProcess next({p}, {"-timeout", "5"});
    expectHeldUntilTheLateReply(next, p, mayAnswerA,
                                " may still answer an exchange of an earlier process");
}

// As above, for a hold on time alone (its worker is known to close a payment's connection
// before it replies, so the next relay waits out the time rather than the worker): the
// record must reach the next relay whatever was done to it or to the clocks.
struct TimedHoldCase {
    const char* name;
    // Truncates the port's record under the relay before the payment (a clean-up job,
    // say): the relay must neither die of it nor lose the hold.
    bool truncateRecord = false;
    // Runs the first relay in a time namespace whose clocks run this far behind the host's.
    bool otherTimeNamespace = false;
    // Removes the whole state directory while the payment is at the worker: the relay
    // makes its record again.
    bool removeDirectory = false;
};
void PrintTo(const TimedHoldCase& c, std::ostream* out) { *out << c.name; }

class KilledRelaysTimedHold : public testing::TestWithParam<TimedHoldCase> {};

// Seconds the clocks of a time namespace may be set back here (not below zero), if enough.
std::optional<long> timeNamespaceOffset() {
    if (geteuid() != 0 || access("/proc/self/timens_offsets", F_OK) != 0) return std::nullopt;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long offset = std::min<long>(1000, now.tv_sec - 60);
    if (offset < 100) return std::nullopt;
    return offset;
}

TEST_P(KilledRelaysTimedHold, KeepsTheLateReplyFromTheNextRelaysClient) {
    const auto& c = GetParam();
    std::optional<long> offset;
    if (c.otherTimeNamespace) {
        offset = timeNamespaceOffset();
        if (!offset) GTEST_SKIP() << "a time namespace needs root and a host up for some minutes";
    }
    SharedStateDirectory state;
    // The first relay makes a removed record again at its next look for it.
    auto shortened = portWaitLimits;
    shortened.recordCheck = scaled(50ms);
    const ScopedBinaryLimits limits(shortened);
    const auto p = freeWorkerPort();
    std::atomic<bool> mayAnswerA{false};
    FakeWorker worker(
        p,
        [&](WorkerCall& call) {
            auto request = call.readRecorded();
            call.closeRequest();  // the receipt, before the reply
            // Its processing time: the relay sees the receipt well before the reply, and
            // learns the habit from the first two payments even as a slow build.
            std::this_thread::sleep_for(50ms);
            if (request == "A") waitUntil([&] { return mayAnswerA.load(); }, 20s);
            call.reply("reply to " + request);
        },
        /*serial=*/true);
    const auto httpPort = freePort();
    std::vector<std::string> args{RELAY_BINARY, "-http", std::to_string(httpPort), "-port",
                                  std::to_string(p), "-timeout", "5"};
    if (offset) {
        args.insert(args.begin(), {"-T", "--monotonic", std::to_string(-*offset), "--boottime",
                                   std::to_string(-*offset), "--fork", "--kill-child"});
    }
    const auto program = offset ? std::string("/usr/bin/unshare") : args.front();
    if (!offset) args.erase(args.begin());
    ChildProcess first(program, args);
    ASSERT_TRUE(waitUntil([&] { return HttpConnection::canConnect(httpPort); })) << first.stderrText();
    // Two payments teach the relay that this worker closes first.
    for (const std::string warmUp : {"W1", "W2"}) {
        auto response = httpRequest(httpPort, "POST", "/", warmUp);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
    if (c.truncateRecord) {
        ASSERT_EQ(truncate((state.path + "/port-" + std::to_string(p)).c_str(), 0), 0);
    }
    auto lost = std::async(std::launch::async,
                           [&] { return httpRequest(httpPort, "POST", "/", "A", 20s); });
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == 3; })) << first.stderrText();
    if (c.removeDirectory) {
        std::filesystem::remove_all(state.path);
        ASSERT_TRUE(first.waitForStderr("state file " + state.path + "/port-" + std::to_string(p) +
                                        " was removed under the relay; made again with what it "
                                        "holds"))
            << first.stderrText();
    }
    EXPECT_FALSE(first.waitExit(0ms)) << first.stderrText();
    first.kill();
    EXPECT_FALSE(lost.get());
    // Its locks go with it.
    ASSERT_TRUE(waitUntil([&] { return !HttpConnection::canConnect(httpPort); }));

    RelayProcess next({p}, {"-timeout", "5"});
    expectHeldUntilTheLateReply(
        next, p, mayAnswerA,
        " may still answer an exchange of an earlier process: kept out of the pool for ");
}

INSTANTIATE_TEST_SUITE_P(GracefulStop, KilledRelaysTimedHold,
                         testing::Values(TimedHoldCase{"plain", false, false, false},
                                         TimedHoldCase{"recordTruncated", true, false, false},
                                         TimedHoldCase{"otherTimeNamespace", false, true, false},
                                         TimedHoldCase{"directoryRemoved", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hold taken over from an earlier process is in its record, which outlives this process
// as it outlived the last: a stop does not wait for it, and the next process keeps it.
TEST(GracefulStop, AStopDoesNotWaitForAHoldOnlyInherited) {
    SharedStateDirectory state;
    const ScopedBinaryLimits limits(portWaitLimits);
    const auto p = freeWorkerPort();
    std::atomic<bool> mayAnswerA{false};
    FakeWorker worker(p, answersAOnlyOnceSet(mayAnswerA), /*serial=*/true);
    const std::vector<std::string> args{"-timeout", "30"};
    auto first = std::make_unique<RelayProcess>(std::vector<std::int64_t>{p}, args);
    auto lost = std::async(std::launch::async, [&] {
        return httpRequest(first->httpPort(), "POST", "/", "A", 40s);
    });
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == 1; }));
    first->process().kill();
    EXPECT_FALSE(lost.get());

    const std::string inherited = "kestrune port " + std::to_string(p) +
                                  " may still answer an exchange of an earlier process";
    {
        RelayProcess next({p}, args);
        ASSERT_TRUE(next.waitForLog(inherited)) << next.log();
        const auto stopStart = Clock::now();
        ASSERT_EQ(kill(next.process().pid(), SIGTERM), 0);
        EXPECT_EQ(next.process().waitExit(20s), 0) << next.log();
        EXPECT_LT(Clock::now() - stopStart, 10s);
        EXPECT_NE(next.log().find("stopped: everything in flight was finished; kestrune ports "
                                  "still held, as their records keep saying for the next "
                                  "process: " +
                                  std::to_string(p)),
                  std::string::npos)
            << next.log();
    }
    // Still held for the one after.
    RelayProcess third({p}, args);
    ASSERT_TRUE(third.waitForLog(inherited)) << third.log();
    auto meanwhile = httpRequest(third.httpPort(), "POST", "/", "B");
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->status, 503);
    mayAnswerA = true;
    ASSERT_TRUE(third.waitForLog("discarded a late reply of 10 bytes from kestrune port " +
                                 std::to_string(p)))
        << third.log();
}

// A stop waits for a late reply to be drained, however long the request that left it
// took, and ends cleanly; the next relay on the same socket then serves on that port.
TEST(GracefulStop, AStopDrainsALateReplyBeforeTheNextRelayTakesThePort) {
    SharedStateDirectory state;
    // The late reply comes within the drain's own reply wait, which the stop waits for,
    // and after the relay's wait for its last lines would have ended, in which a drain the
    // stop did not wait for could still take it in.
    const BinaryLimits shortened{.replyWait = scaled(600ms), .logExit = scaled(50ms)};
    const ScopedBinaryLimits limits(shortened);
    const auto p = freeWorkerPort();
    std::atomic<bool> stopping{false};
    FakeWorker worker(p, answersAOnlyOnceSet(stopping), /*serial=*/true);
    // Held by the test, as a service manager holds the relay's, and passed to one relay
    // after another.
    const LoopbackListener held(1024);
    ASSERT_GE(held.fd, 0);
    const int listener = held.fd;
    const std::int64_t port = held.port;
    const std::vector<std::string> args{"-port", std::to_string(p), "-timeout", "1"};

    ChildProcess first(RELAY_BINARY, args, std::nullopt, PassedSockets{{listener}, std::nullopt});
    auto timedOut = httpRequest(port, "POST", "/", "A", 20s);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->status, 500);
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    ASSERT_TRUE(first.waitForStderr("stopping on signal 15"));
    // The worker's own lateness, past the last lines' wait.
    std::this_thread::sleep_for(4 * *shortened.logExit);
    stopping = true;
    EXPECT_EQ(first.waitExit(20s), 0) << first.stderrText();
    EXPECT_NE(first.stderrText().find("discarded a late reply of 10 bytes from kestrune port " +
                                      std::to_string(p)),
              std::string::npos)
        << first.stderrText();

    ChildProcess next(RELAY_BINARY, args, std::nullopt, PassedSockets{{listener}, std::nullopt});
    auto response = httpRequest(port, "POST", "/", "B", 20s);
    ASSERT_TRUE(response) << next.stderrText();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "reply to B");
    EXPECT_EQ(next.stderrText().find("may still answer"), std::string::npos) << next.stderrText();
}

// Whether the relay catches `signal` no more: its default action is back.
bool defaultActionBack(pid_t pid, int signal) {
    const auto caught = catchesSignal(pid, signal);
    return caught && !*caught;
}

// A worker that answers before it closes the payment's connection: the relay takes what
// comes on the reply port for the reply, and never turns one away in its loop's race
// between a worker's receipt and its reply (an exchange failed so would leave its payment
// unanswered for a reply wait, and its port held), which cases that only need many
// payments answered must not meet.
void repliesBeforeItsReceipt(WorkerCall& call) {
    const auto request = call.readRecorded();
    call.reply("reply to " + request);
}

// The relay's wait for its last lines at the exit, shortened, with a reply wait to match.
// In the first half of that wait a case looks whether the signal's default action is back
// (a relay that hands it back does so in a moment); the second half is left for what the
// case does next before the relay ends.
const BinaryLimits lastLinesLimits{.replyWait = scaled(150ms), .logExit = scaled(400ms)};
const auto defaultActionWindow = *lastLinesLimits.logExit / 2;

// Stalls the relay's log reader and fills its pipe: 200 payments on one connection, each
// with its access line, many times what a one-page pipe holds. True once the relay is
// held in its write, and still a while later.
::testing::AssertionResult fillStalledLog(ChildProcess& relay, std::int64_t httpPort) {
    relay.stallReading();
    if (!relay.setPipeCapacity(4096)) return ::testing::AssertionFailure() << "no pipe capacity";
    {
        HttpConnection payer(httpPort);
        for (int i = 0; i < 200; ++i) {
            if (!payer.send(requestText("POST", "/pay", "payment"))) {
                return ::testing::AssertionFailure() << "payment " << i << " not sent";
            }
            const auto response = payer.readResponse(10s);
            if (!response || response->status != 200) {
                return ::testing::AssertionFailure() << "payment " << i << " not answered 200";
            }
        }
    }
    if (!(relay.writingStandardError() &&
          !waitUntil([&] { return !relay.writingStandardError(); }, scaled(100ms)))) {
        return ::testing::AssertionFailure() << "the pipe is not full";
    }
    return ::testing::AssertionSuccess();
}

// Starts on a relay whose first payment draws p, whose worker takes it and never answers:
// once the reply wait has passed, the port is held for as long as that worker listens.
::testing::AssertionResult heldForAPaymentNotAnswered(ChildProcess& relay, std::int64_t httpPort,
                                                      std::int64_t p) {
    if (!relay.waitForStderr("starting server on port") ||
        !waitUntil([&] { return HttpConnection::canConnect(httpPort); })) {
        return ::testing::AssertionFailure() << "the relay did not start: " << relay.stderrText();
    }
    const auto taken = httpRequest(httpPort, "POST", "/", "taken, not answered", 10s);
    if (!taken || taken->status != 500) {
        return ::testing::AssertionFailure() << "the payment was not answered 500";
    }
    if (!relay.waitForStderr("kestrune port " + std::to_string(p) +
                             " has not answered a payment it took")) {
        return ::testing::AssertionFailure() << relay.stderrText();
    }
    return ::testing::AssertionSuccess();
}

// A stop that is done still has its last lines to write, and gives a log reader that has
// stalled a moment to take them. A signal that comes meanwhile (a log rotation's SIGHUP, an
// impatient second SIGTERM) must leave the process the status its stop gave, not end it
// by the signal's default action.
class SignalWhileTheLastLinesWait : public testing::TestWithParam<int> {};

TEST_P(SignalWhileTheLastLinesWait, LeavesTheStatusOfTheStop) {
    const int late = GetParam();
    const ScopedBinaryLimits limits(lastLinesLimits);
    const auto p = freeWorkerPort();
    FakeWorker worker(p, repliesBeforeItsReceipt);
    const auto httpPort = freePort();
    const ScopedEnvironment access("KESTRUNE_RELAY_ACCESS_LOG", "1");
    ChildProcess relay(RELAY_BINARY,
                       {"-http", std::to_string(httpPort), "-port", std::to_string(p)},
                       std::nullopt, {}, StandardError::pipe);
    ASSERT_TRUE(relay.waitForStderr("starting server on port"));
    ASSERT_TRUE(waitUntil([&] { return HttpConnection::canConnect(httpPort); }));
    ASSERT_TRUE(fillStalledLog(relay, httpPort));

    const auto pid = relay.pid();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // Nothing is in flight: the stop is done at once, and its last lines wait on the pipe.
    ASSERT_TRUE(waitUntil([&] { return !HttpConnection::canConnect(httpPort); }, 5s));
    // A relay that hands the signal back to its default action before it ends does so in
    // a moment; one that keeps catching it never does, and ends once its last lines have
    // had their wait, after the signal.
    waitUntil([&] { return defaultActionBack(pid, late); }, defaultActionWindow);
    ASSERT_EQ(::kill(pid, late), 0);
    const auto status = relay.waitExit(10s);
    ASSERT_TRUE(status);
    // Not ended by the signal: a habit's signal changes nothing, and a second stop signal
    // may end the process at once, but with a status of its own (1), never as killed.
    EXPECT_LT(*status, 128) << "ended by signal " << late << " rather than with a status";
    if (late == SIGHUP) {
        EXPECT_EQ(*status, 0) << "a SIGHUP changed the status of a stop";
    }
}

INSTANTIATE_TEST_SUITE_P(GracefulStop, SignalWhileTheLastLinesWait, testing::Values(SIGHUP, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGHUP ? "Hangup" : "SecondTerm");
                         });

// A port held while the worker that took a payment still listens, when a stop ends and its
// last lines wait for a stalled log reader: a late reply that comes in that second is still
// read and discarded, and the port's record settled, so that the next process has the port
// at once rather than when that worker next restarts.
TEST(GracefulStop, ALateReplyWhileTheLastLinesWaitIsDiscardedAndFreesThePort) {
    SharedStateDirectory state;
    const auto ports = freeWorkerPorts(2);
    const auto p = ports[0];
    FakeWorker held(p, [](WorkerCall& call) {
        const auto request = call.readRecorded();
        if (request == "taken, not answered") return;
        call.reply("reply to " + request);
    });
    FakeWorker other(ports[1], repliesBeforeItsReceipt);
    const ScopedBinaryLimits limits(lastLinesLimits);
    const ScopedEnvironment access("KESTRUNE_RELAY_ACCESS_LOG", "1");
    const auto httpPort = freePort();
    {
        ChildProcess relay(RELAY_BINARY,
                           {"-http", std::to_string(httpPort), "-port", std::to_string(p), "-port",
                            std::to_string(ports[1])},
                           std::nullopt, {}, StandardError::pipe);
        // The first payment draws p, the head of the pool.
        ASSERT_TRUE(heldForAPaymentNotAnswered(relay, httpPort, p));
        // Payments on the other port, each with its access line: many times the pipe.
        ASSERT_TRUE(fillStalledLog(relay, httpPort));

        const auto pid = relay.pid();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        // The hold is not waited for (its record tells the next process): the stop is done
        // at once, and its last lines wait on the pipe. A relay whose loops end before
        // then lets the signal's default action back in as they do.
        ASSERT_TRUE(waitUntil([&] { return !HttpConnection::canConnect(httpPort); }, 5s));
        waitUntil([&] { return defaultActionBack(pid, SIGTERM); }, defaultActionWindow);
        // The worker's late reply, within the last lines' wait.
        const int fd = openConnection(p + 1);
        const bool sent = fd >= 0 && sendAll(fd, "late reply");
        if (fd >= 0) ::close(fd);
        ASSERT_TRUE(sent) << "the relay no longer listened on port " << p + 1;
        const auto status = relay.waitExit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
    }

    // The next process, with p's worker still listening: nothing is owed on p any more.
    RelayProcess next({p});
    const auto after = httpRequest(next.httpPort(), "POST", "/", "after the restart", 10s);
    ASSERT_TRUE(after) << next.log();
    EXPECT_EQ(after->status, 200) << next.log();
    EXPECT_EQ(after->body, "reply to after the restart");
    EXPECT_EQ(next.log().find("may still answer"), std::string::npos) << next.log();
}

// A late reply that a worker is still sending when a stop ends: its drain has it half read,
// and the stop, not waiting for a hold on a worker that still listens, must not cut it off.
// The reply is taken in whole and its line logged, rather than broken off unlogged, with the
// worker's send failing and the port's record left held for a reply that has come.
TEST(GracefulStop, ALateReplyHalfReadWhenTheStopEndsIsStillTakenInAndLogged) {
    SharedStateDirectory state;
    const auto p = freeWorkerPort();
    FakeWorker held(p, [](WorkerCall& call) { call.readRecorded(); });
    const auto httpPort = freePort();
    // No signal is sent in the last lines' wait here: it can be shorter.
    const BinaryLimits shortened{.replyWait = scaled(150ms), .logExit = scaled(250ms)};
    const ScopedBinaryLimits limits(shortened);
    ChildProcess relay(RELAY_BINARY, {"-http", std::to_string(httpPort), "-port", std::to_string(p)},
                       std::nullopt, {}, StandardError::pipe);
    ASSERT_TRUE(heldForAPaymentNotAnswered(relay, httpPort, p));

    // The worker's late reply, begun: the drain accepts it (a descriptor more) and reads
    // its first part.
    const int descriptors = openDescriptors(relay.pid());
    const int fd = openConnection(p + 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "late "));
    ASSERT_TRUE(waitUntil([&] { return openDescriptors(relay.pid()) > descriptors; }));
    ASSERT_EQ(::kill(relay.pid(), SIGTERM), 0);
    ASSERT_TRUE(relay.waitForStderr("stopping on signal", 5s)) << relay.stderrText();
    // The hold alone is not waited for, the reply it has begun to read is: a relay that
    // ends with the reply half read does so in a moment, or once its last lines have had
    // their wait; one that takes it in is still there after both, waiting for the rest.
    const bool endedFirst = relay.waitExit(2 * *shortened.logExit + scaled(100ms)).has_value();
    // The rest of the reply, and its end.
    const bool sent = !endedFirst && sendAll(fd, "reply") && ::shutdown(fd, SHUT_WR) == 0;
    ::close(fd);
    const auto status = relay.waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(endedFirst) << "the relay ended with a late reply half read";
    EXPECT_TRUE(sent) << "the relay broke off a late reply it had begun to read";
    EXPECT_NE(relay.stderrText().find("discarded a late reply of 10 bytes from kestrune port " +
                                      std::to_string(p)),
              std::string::npos)
        << relay.stderrText();
    EXPECT_NE(relay.stderrText().find("stopped: everything in flight was finished"),
              std::string::npos)
        << relay.stderrText();
}

}  // namespace
