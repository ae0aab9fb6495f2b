// The relay handler in this process, with limits of a few hundred milliseconds: workers
// and clients that run into the relay's own bounds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.hpp"
#include "support/fake_worker.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/in_process_relay.hpp"
#include "support/process.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// Short enough that a case waits it out in half a second, and still a hundred times what
// a prompt worker here takes to answer, under ThreadSanitizer too: where a case waits out
// the reply wait and also needs other replies to make it, this one wait does both.
constexpr auto shortReplyWait = scaled(150ms);

// Limits so far off that a sanitizer build, several times slower, never runs into one by
// chance: each case shortens only the bounds it waits out.
InProcessLimits roomyLimits() {
    InProcessLimits limits;
    limits.read = 10s;
    limits.write = 10s;
    limits.replyWait = 10s;
    limits.sendBound = 10s;
    limits.portWait = 10s;
    return limits;
}

InProcessLimits shortReplyWaitLimits() {
    auto limits = roomyLimits();
    limits.replyWait = shortReplyWait;
    return limits;
}

// The response's write limit runs from the reply, not from the request head: a worker
// that replies within the relay's wait has made the payment, and its client gets the reply.
TEST(InProcessRelay, ReplyLaterThanTheWriteLimitStillReachesItsClient) {
    const auto p = freeWorkerPort();
    InProcessLimits limits;
    limits.replyWait = 5s;
    limits.read = scaled(100ms);
    limits.write = scaled(100ms);
    // Past the read and write limits from the request, by a whole write limit.
    const auto replyAfter = limits.read + 2 * limits.write;
    FakeWorker worker(p, [replyAfter](WorkerCall& call) {
        auto request = call.readRequest();
        std::this_thread::sleep_for(replyAfter);
        call.reply("reply to " + request);
    });
    InProcessRelay relay({p}, limits);
    auto response = httpRequest(relay.httpPort(), "POST", "/", "slow payment", 30s);
    ASSERT_TRUE(response) << relay.log();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "reply to slow payment");
    EXPECT_EQ(relay.log().find("cut off"), std::string::npos) << relay.log();
}

// A client that reads its response too slowly is cut off at the write limit; the relay
// says how much of the reply got out, so that the payment can be reconciled.
TEST(InProcessRelay, ResponseCutOffAtTheWriteLimitIsLogged) {
    const auto p = freeWorkerPort();
    // Far more than the socket buffers between the relay and its client hold.
    constexpr std::size_t replySize = 50 << 20;
    FakeWorker worker(p, [](WorkerCall& call) {
        call.readRequest();
        call.reply(std::string(replySize, 'r'));
    });
    auto limits = roomyLimits();
    limits.write = scaled(250ms);
    InProcessRelay relay({p}, limits);
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/", "pay")));
    // Reads nothing: the socket buffers fill and the relay's write stalls.
    ASSERT_TRUE(relay.waitForLog("response 200 cut off: sent ", 20s)) << relay.log();
    const auto log = relay.log();
    const std::regex line(R"(response 200 cut off: sent (\d+) of (\d+) bytes, the response time limit passed; it carried a reply of (\d+) bytes from kestrune port (\d+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, line)) << log;
    EXPECT_LT(std::stoull(match[1]), std::stoull(match[2]));
    EXPECT_GT(std::stoull(match[2]), replySize);
    EXPECT_EQ(std::stoull(match[3]), replySize);
    EXPECT_EQ(match[4], std::to_string(p));
}

// A payment and its response larger than the socket buffers go out in parts: what the first
// send took and what followed it meet exactly, byte for byte, both ways (the worker echoes).
TEST(InProcessRelay, APaymentAndResponseLargerThanTheSocketBuffersArriveWhole) {
    const auto p = freeWorkerPort();
    constexpr std::size_t size = 12 << 20;
    std::string payment(size, '\0');
    for (std::size_t i = 0; i < payment.size(); ++i) payment[i] = static_cast<char>('a' + i % 23);
    FakeWorker worker(p);
    InProcessRelay relay({p}, roomyLimits());
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/", payment)));
    const auto response = connection.readResponse();
    ASSERT_TRUE(response) << relay.log();
    EXPECT_EQ(response->status, 200) << relay.log();
    ASSERT_EQ(response->body.size(), payment.size());
    EXPECT_TRUE(response->body == payment) << "the parts did not join up";
}

struct FailureCase {
    std::string name;
    FakeWorker::Behaviour behaviour;  // null: no worker at all
    std::string logLine;
    // Whether the worker may hold the request: the port then stays out of the pool until
    // a late reply is drained or the drain bound has passed.
    bool drains;
    // The worker took the payment and never answered on the reply port: the port stays
    // out until that worker is gone.
    bool heldUntilGone = false;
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
    auto limits = shortReplyWaitLimits();
    // With no worker from the start, the listener table would keep its port aside and the
    // payment unsent (ListenerTable* cases): here, what a payment meets where it cannot.
    if (!c.behaviour) limits.listenerCheckInterval = {};
    InProcessRelay relay({p}, limits);
    for (int i = 1; i <= 2; ++i) {
        auto response = httpRequest(relay.httpPort(), "POST", "/", "payment");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 500);
        EXPECT_EQ(response->body, "");
        if (c.heldUntilGone) {
            ASSERT_TRUE(waitForLines(relay, "has not answered a payment it took", i));
            worker.reset();
            worker = std::make_unique<FakeWorker>(p, c.behaviour);
            ASSERT_TRUE(waitForLines(relay, "the worker that took its payment is gone", i));
        } else if (c.drains) {
            ASSERT_TRUE(waitForLines(relay, "no late reply from kestrune port", i));
        }
    }
    EXPECT_EQ(countLines(relay.log(), "no late reply from kestrune port"),
              c.drains && !c.heldUntilGone ? 2 : 0);
    EXPECT_TRUE(relay.waitForLog(c.logLine)) << relay.log();

    worker.reset();
    worker = std::make_unique<FakeWorker>(p);
    auto healed = httpRequest(relay.httpPort(), "POST", "/", "healed");
    ASSERT_TRUE(healed);
    EXPECT_EQ(healed->status, 200) << relay.log();
    EXPECT_EQ(healed->body, "healed");
}

INSTANTIATE_TEST_SUITE_P(
    InProcessRelay, WorkerFailures,
    testing::Values(
        FailureCase{"NoWorker", nullptr, "failed to connect to kestrune", false},
        FailureCase{"ReplyOnTheRequestConnection",
                    [](WorkerCall& call) {
                        call.readRequest();
                        sendAll(call.requestFd, "reply in the wrong place");
                    },
                    "kestrune failed to return to us in 1 seconds", true, true},
        FailureCase{"ResetReply",
                    [](WorkerCall& call) {
                        call.readRequest();
                        const int fd = call.connectBack();
                        sendAll(fd, "partial");
                        linger reset{1, 0};
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        close(fd);
                    },
                    "could not read response body", true}),
    [](const auto& info) { return info.param.name; });

// Waits up to `bound` for `flag`: what a worker waits for is set by the test's own thread.
bool waitFor(const std::atomic<bool>& flag, Clock::duration bound) {
    return waitUntil([&] { return flag.load(); }, bound);
}

// A budget small enough for a test's replies to outgrow: the largest reply it can ever
// hold is half of it less its sixteenth, 3.75 MiB.
constexpr std::size_t smallBudget = 8 << 20;

struct OverBudgetCase {
    std::string name;
    std::size_t replySize;
    // An upload left unfinished while the replies come, holding its share of the budget;
    // 0: none.
    std::size_t uploadHeld;
    // Whether the reply fits once the upload is gone.
    bool fitsAlone;
    std::string why;  // as the log line gives it
};
void PrintTo(const OverBudgetCase& c, std::ostream* out) { *out << c.name; }

class RepliesOverTheBudget : public testing::TestWithParam<OverBudgetCase> {};

// A reply the relay cannot hold is still the whole answer of a healthy worker: it is read
// to its end and dropped, its client gets 500 (the payment was made: never a 503 to retry
// on), and its port serves the next payment at once. However many come in a row, the
// worker is not set aside for them.
TEST_P(RepliesOverTheBudget, AreDroppedAndTheirPortServesAtOnce) {
    const auto& c = GetParam();
    const auto p = freeWorkerPort();
    FakeWorker worker(
        p,
        [&c](WorkerCall& call) {
            const auto request = call.readRecorded();
            if (request == "large") return (void)call.reply(std::string(c.replySize, 'r'));
            call.reply("reply to " + request);
        },
        /*serial=*/true);
    // A port held for a reply wait after each of them would turn the next payment away.
    auto limits = roomyLimits();
    limits.portWait = 1s;
    limits.memoryBudget = smallBudget;
    InProcessRelay relay({p}, limits);
    std::optional<HttpConnection> upload;
    if (c.uploadHeld > 0) {
        upload.emplace(relay.httpPort());
        ASSERT_TRUE(upload->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(c.uploadHeld + 1) + "\r\n\r\n"));
        ASSERT_TRUE(upload->send(std::string(c.uploadHeld, 'u')));
        ASSERT_TRUE(waitUntil([&] { return relay.budget().inUse() >= c.uploadHeld; }))
            << relay.budget().inUse();
    }
    constexpr int inARow = 4;  // more than the failures in a row that set a port aside
    for (int i = 0; i < inARow; ++i) {
        auto large = httpRequest(relay.httpPort(), "POST", "/", "large");
        ASSERT_TRUE(large);
        EXPECT_EQ(large->status, 500) << relay.log();
        EXPECT_EQ(large->body, "");
    }
    auto next = httpRequest(relay.httpPort(), "POST", "/", "next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200) << relay.log();
    EXPECT_EQ(next->body, "reply to next");
    EXPECT_EQ(countLines(relay.log(), "could not hold a reply of " + std::to_string(c.replySize) +
                                          " bytes from kestrune port " + std::to_string(p) +
                                          ": over the memory budget (" + c.why + "); discarded"),
              inARow)
        << relay.log();
    EXPECT_EQ(countLines(relay.log(), "could not read response body"), 0) << relay.log();
    EXPECT_EQ(countLines(relay.log(), "set aside"), 0) << relay.log();
    EXPECT_EQ(worker.requests().size(), inARow + 1u);

    // What the upload held goes back with it; what was read of the replies never stays.
    upload.reset();
    EXPECT_TRUE(waitUntil([&] { return relay.budget().inUse() == 0; })) << relay.budget().inUse();
    auto alone = httpRequest(relay.httpPort(), "POST", "/", "large");
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->status, c.fitsAlone ? 200 : 500) << relay.log();
    if (c.fitsAlone) {
        EXPECT_EQ(alone->body.size(), c.replySize);
    }
}

INSTANTIATE_TEST_SUITE_P(
    InProcessRelay, RepliesOverTheBudget,
    testing::Values(
        OverBudgetCase{"LargerThanTheBudgetHolds", 6 << 20, 0, false,
                       "larger than any reply it can hold"},
        // The upload holds about half the budget: a reply that would fit alone no longer
        // does, as when several large payments are answered at once.
        OverBudgetCase{"WhileAnUploadHoldsTheBudget", 7 << 19, 7 << 19, true,
                       "held by other bodies"}),
    [](const auto& info) { return info.param.name; });

// A reply over the budget that never ends (a worker writing on and on) is not read on for
// as long as its worker listens: it is cut with a reset at the end of its wait, so that the
// worker stops, and its port serves again after one reply wait, as after any broken reply.
TEST(InProcessRelay, AReplyOverTheBudgetThatNeverEndsIsCutAtItsWait) {
    const auto p = freeWorkerPort();
    std::atomic<bool> cut{false};
    FakeWorker worker(
        p,
        [&cut](WorkerCall& call) {
            const auto request = call.readRecorded();
            call.closeRequest();
            if (request != "endless") return (void)call.reply("reply to " + request);
            const int fd = call.connectBack();
            const std::string chunk(64 * 1024, 'z');
            // Bounded, so that a relay that reads on for ever still lets the test end.
            for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
                if (!sendAll(fd, chunk)) {
                    cut = true;
                    break;
                }
            }
            close(fd);
        },
        /*serial=*/true);
    auto limits = shortReplyWaitLimits();
    limits.portWait = 5s;
    limits.memoryBudget = smallBudget;
    InProcessRelay relay({p}, limits);
    const auto start = Clock::now();
    auto endless = httpRequest(relay.httpPort(), "POST", "/", "endless");
    ASSERT_TRUE(endless);
    EXPECT_EQ(endless->status, 500) << relay.log();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(waitFor(cut, 5s)) << relay.log();
    auto next = httpRequest(relay.httpPort(), "POST", "/", "next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200) << relay.log();
    EXPECT_EQ(next->body, "reply to next");
    EXPECT_EQ(countLines(relay.log(), "a reply over the memory budget from kestrune port " +
                                          std::to_string(p) + " had not ended within its wait"),
              1)
        << relay.log();
}

struct LeftWhileWaitingCase {
    std::string name;
    // Sent once the request waits for a port, before the client leaves (or not).
    std::string sentWhileWaiting;
    std::function<void(HttpConnection&)> leave;
    // The client may still be there: its payment goes out, and it reads the reply.
    bool stillThere;
};
void PrintTo(const LeftWhileWaitingCase& c, std::ostream* out) { *out << c.name; }

class ClientLeavesWhileWaiting : public testing::TestWithParam<LeftWhileWaitingCase> {};

// A client known to be gone by the time a port frees up has its payment never sent, and
// the port goes straight to the next request; one that only ended its stream may still
// read, and is served.
TEST_P(ClientLeavesWhileWaiting, CostsNoPayment) {
    const auto& c = GetParam();
    const auto p = freeWorkerPort();
    std::atomic<bool> release{false};
    FakeWorker worker(
        p,
        [&](WorkerCall& call) {
            const auto request = call.readRecorded();
            if (request == "hold") waitFor(release, 10s);
            call.reply("reply to " + request);
        },
        /*serial=*/true);
    InProcessRelay relay({p}, roomyLimits());
    // The only port is busy with a slow payment while the next client waits for it.
    auto holding = std::async(std::launch::async,
                              [&] { return httpRequest(relay.httpPort(), "POST", "/", "hold"); });
    ASSERT_TRUE(waitUntil([&] { return worker.calls() == 1; }));
    HttpConnection leaving(relay.httpPort());
    ASSERT_TRUE(leaving.send(requestText("POST", "/", "left")));
    ASSERT_TRUE(waitUntil([&] { return relay.portWaiters() == 1; }));
    if (!c.sentWhileWaiting.empty()) {
        ASSERT_TRUE(leaving.send(c.sentWhileWaiting));
    }
    c.leave(leaving);
    release = true;
    auto held = holding.get();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 200);

    const auto goneLine = "the client left before its payment was sent; kestrune port " +
                          std::to_string(p) + " goes back unused";
    if (c.stillThere) {
        auto response = leaving.readResponse(10s);
        ASSERT_TRUE(response) << relay.log();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "reply to left");
    } else {
        ASSERT_TRUE(relay.waitForLog(goneLine)) << relay.log();
    }
    // The port is back at once, whichever way it went.
    auto after = httpRequest(relay.httpPort(), "POST", "/", "after", 5s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << relay.log();
    EXPECT_EQ(after->body, "reply to after");
    const std::vector<std::string> paid =
        c.stillThere ? std::vector<std::string>{"hold", "left", "after"}
                     : std::vector<std::string>{"hold", "after"};
    EXPECT_EQ(worker.requests(), paid);
    EXPECT_EQ(countLines(relay.log(), goneLine), c.stillThere ? 0 : 1) << relay.log();
    // Nothing was counted against the worker, nor logged as a reply cut off.
    EXPECT_EQ(countLines(relay.log(), "cut off"), 0) << relay.log();
    EXPECT_EQ(countLines(relay.log(), "set aside"), 0) << relay.log();
}

INSTANTIATE_TEST_SUITE_P(
    InProcessRelay, ClientLeavesWhileWaiting,
    testing::Values(
        LeftWhileWaitingCase{"Reset", "", [](HttpConnection& client) { client.close(true); },
                             false},
        // The start of a next request stops the watch of the client's end: the reset after
        // it is found all the same.
        LeftWhileWaitingCase{"PipelinedThenReset", "POST / HTTP/1.1\r\nHo",
                             [](HttpConnection& client) { client.close(true); }, false},
        // HTTP/1.1 clients may end their side and still wait for the answer.
        LeftWhileWaitingCase{"HalfClosed", "", [](HttpConnection& client) { client.halfClose(); },
                             true}),
    [](const auto& info) { return info.param.name; });

struct LateReplyCase {
    std::string name;
    // What the worker does with the first request; `nextRequestSent` returns once the
    // client, answered already, has sent its next request.
    std::function<void(WorkerCall&, const std::string& request,
                       const std::function<void()>& nextRequestSent)>
        lateReply;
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
    // The late reply comes once the next request is on its way, as it would from a worker
    // slower than the relay's wait: a port given back too soon would hand it to that one.
    std::atomic<bool> secondSent{false};
    FakeWorker worker(
        p,
        [&](WorkerCall& call) {
            auto request = call.readRequest();
            if (call.index == 0) {
                return c.lateReply(call, request, [&] { waitFor(secondSent, 10s); });
            }
            call.reply("reply to " + request);
        },
        /*serial=*/true);
    InProcessRelay relay({p}, shortReplyWaitLimits());
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/", "first")));
    auto first = connection.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 500);
    EXPECT_EQ(first->body, "");

    for (const std::string body : {"second", "third"}) {
        ASSERT_TRUE(connection.send(requestText("POST", "/", body)));
        secondSent = true;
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
    InProcessRelay, LateReply,
    testing::Values(
        LateReplyCase{"WholeReplyAfterTheWait",
                      [](WorkerCall& call, const std::string& request,
                         const std::function<void()>& nextRequestSent) {
                          nextRequestSent();
                          call.reply("reply to " + request);
                      },
                      14},
        LateReplyCase{"ReplyStillStreamingWhenTheWaitEnds",
                      [](WorkerCall& call, const std::string&,
                         const std::function<void()>& nextRequestSent) {
                          const int fd = call.connectBack();
                          sendAll(fd, "half a rep");
                          nextRequestSent();
                          sendAll(fd, "ly");
                          close(fd);
                      },
                      12},
        // A broken reply connection is no proof that the worker is done: its real reply
        // may still follow, and must not become the next request's.
        LateReplyCase{"ReplyAfterABrokenReplyConnection",
                      [](WorkerCall& call, const std::string& request,
                         const std::function<void()>& nextRequestSent) {
                          const int fd = call.connectBack();
                          sendAll(fd, "partial");
                          linger reset{1, 0};
                          setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                          close(fd);
                          nextRequestSent();
                          call.reply("reply to " + request);
                      },
                      14}),
    [](const auto& info) { return info.param.name; });

// A worker that never connects back, whatever it does with the request.
void silent(WorkerCall& call) { call.readRequest(); }

// A worker that never replies at all holds its port only until the drain runs out.
// A worker that took a payment and never answers may still answer whenever it wakes, and
// only to this port: the port stays out of the pool past the drain, for as long as that
// worker listens, and comes back once it is gone.
TEST(InProcessRelay, WorkerThatNeverRepliesHoldsItsPortUntilItIsGone) {
    const auto p = freeWorkerPort();
    auto worker = std::make_unique<FakeWorker>(p, silent);
    auto limits = shortReplyWaitLimits();
    limits.portWait = 150ms;
    InProcessRelay relay({p}, limits);
    auto first = httpRequest(relay.httpPort(), "POST", "/", "x");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 500);
    EXPECT_EQ(first->body, "");
    EXPECT_EQ(countLines(relay.log(), "kestrune failed to return to us in 1 seconds, releasing port " +
                                          std::to_string(p)),
              1)
        << relay.log();
    ASSERT_TRUE(waitForLines(relay, "has not answered a payment it took", 1));
    auto meanwhile = httpRequest(relay.httpPort(), "POST", "/", "y");
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->status, 503) << "the port came back while its worker held a payment";
    EXPECT_EQ(countLines(relay.log(), "no late reply from kestrune port"), 0) << relay.log();
    worker->stop();
    ASSERT_TRUE(waitForLines(relay, "the worker that took its payment is gone", 1));
    // Released with nothing listening: aside until the next worker listens.
    ASSERT_TRUE(relay.waitForLog(fmt::format("kestrune port {} set aside: nothing listens on it", p)))
        << relay.log();
    worker = std::make_unique<FakeWorker>(p);
    ASSERT_TRUE(relay.waitForLog(fmt::format("kestrune port {} has a listener again", p)))
        << relay.log();
    auto after = httpRequest(relay.httpPort(), "POST", "/", "z");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << relay.log();
    EXPECT_EQ(after->body, "z");
}

TEST(InProcessRelay, EveryPortIsUsableAgainAfterARunOfFailures) {
    const auto ports = freeWorkerPorts(4);
    std::atomic<bool> healthy{false};
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(p, [&](WorkerCall& call) {
            if (healthy) return FakeWorker::echo(call);
            call.readRequest();  // and never reply
        }));
    }
    // A request that finds every port taken gives up before the first drains end.
    auto limits = shortReplyWaitLimits();
    limits.portWait = shortReplyWait;
    InProcessRelay relay(ports, limits);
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
    // Each timed-out port is held while the worker that took its payment listens, and
    // comes back once a worker restarted on it is another.
    ASSERT_TRUE(waitForLines(relay, "has not answered a payment it took", timedOut));
    healthy = true;
    for (auto& worker : workers) {
        const auto p = worker->port();
        worker.reset();
        worker = std::make_unique<FakeWorker>(p);
    }
    ASSERT_TRUE(waitForLines(relay, "the worker that took its payment is gone", timedOut));
    expectEveryPortServes(relay, ports.size());
}

// A request the relay could not send whole (the worker stopped reading until the relay
// gave up) must reach the worker as a broken stream, never as a complete request; and
// whatever the worker answers to it reaches no client.
TEST(InProcessRelay, RequestNotSentWholeIsResetAndItsReplyReachesNoOne) {
    const auto p = freeWorkerPort();
    std::atomic<bool> sawReset{false};
    std::atomic<std::size_t> bytesSeen{0};
    // Only the send bound is waited out; the late reply and the next one have long to come.
    auto limits = roomyLimits();
    limits.sendBound = 300ms;
    // Before the worker: it reads nothing until the relay has given up on the send.
    InProcessRelay relay({p}, limits);
    FakeWorker worker(
        p,
        [&](WorkerCall& call) {
            if (call.index == 0) {
                relay.waitForLog("failed to write body to kestrune", 30s);
                const auto request = call.readRequest();
                sawReset = call.broken;
                bytesSeen = request.size();
                // A careless worker answers whatever it got.
                call.reply("reply to " + std::to_string(request.size()) + " bytes");
                return;
            }
            call.reply("reply to " + call.readRequest());
        },
        /*serial=*/true);
    // More than the socket buffers between relay and worker can hold.
    const std::string big(24 << 20, 'b');
    auto first = std::async(std::launch::async,
                            [&] { return httpRequest(relay.httpPort(), "POST", "/", big, 30s); });
    ASSERT_TRUE(relay.waitForLog("failed to write body to kestrune", 30s)) << relay.log();
    first.get();  // the 500 comes when the send gives up, and may not make it
    ASSERT_TRUE(relay.waitForLog("discarded a late reply of", 10s)) << relay.log();
    EXPECT_TRUE(sawReset) << "the worker took " << bytesSeen << " bytes for a whole request";
    EXPECT_LT(bytesSeen.load(), big.size());

    auto next = httpRequest(relay.httpPort(), "POST", "/", "next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "reply to next");
}

// Behaviours a serial worker picks from the request itself, so that any mix of them can
// run through the relay at once.
enum class Mood { prompt, slow, late, brokenReply, veryLate };

std::string moodText(Mood mood) {
    switch (mood) {
        case Mood::prompt: return "prompt";
        case Mood::slow: return "slow";
        case Mood::late: return "late";
        case Mood::brokenReply: return "broken";
        case Mood::veryLate: return "very late";
    }
    return "";
}

// The relay's line for giving up on the reply to an exchange on `p`.
std::string gaveUpOn(std::int64_t p) { return "releasing port " + std::to_string(p); }

// One worker that serves one request at a time, as real ones do, and answers each with
// "reply to " and the request, on time or not according to the request's mood.
// `clientsDone`: the clients have had all their answers, and the workers are about to stop.
void moodyWorker(WorkerCall& call, const InProcessRelay& relay, const std::atomic<bool>& clientsDone) {
    // Counted before the request is read, and so before the relay can give up on it: no
    // earlier exchange on this port is still waiting, since the port came back to the pool.
    const auto gaveUp = gaveUpOn(call.port);
    const int gaveUpBefore = countLines(relay.log(), gaveUp);
    const auto request = call.readRequest();
    if (call.broken) return;
    const auto reply = "reply to " + request;
    if (request.find("|late|") != std::string::npos) {
        waitForLines(relay, gaveUp, gaveUpBefore + 1);
    } else if (request.find("|slow|") != std::string::npos) {
        // Slow, and well within the reply wait.
        std::this_thread::sleep_for(relay.limits().replyWait / 10);
    } else if (request.find("|broken|") != std::string::npos) {
        const int fd = call.connectBack();
        sendAll(fd, reply.substr(0, reply.size() / 2));
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
        // and then the whole reply after all, once the relay has seen the reset
        std::this_thread::sleep_for(relay.limits().replyWait / 4);
    } else if (request.find("|very late|") != std::string::npos) {
        // Past the drain that once bounded the hold: only the worker's own answer, or its
        // end, may give the port back.
        // Once the clients are done, the workers stop: a worker that is gone ends the hold,
        // so the line may never come, and nothing is left to cross.
        const auto held = "kestrune port " + std::to_string(call.port) + " has not answered";
        const int before = countLines(relay.log(), held);
        EXPECT_TRUE(waitUntil([&] { return countLines(relay.log(), held) > before || clientsDone; }))
            << "kestrune port " << call.port
            << " went back to the pool while its worker still held a payment";
    }
    call.reply(reply);
}

// Whatever mix of slow, failing and timed-out exchanges a serial worker goes through,
// no client ever receives a reply that is not the reply to its own request.
TEST(InProcessRelay, NoReplyEverReachesAnotherClient) {
    const auto ports = freeWorkerPorts(4);
    // As long a wait for a port as for a reply, as the binary has with a one-second reply
    // wait: requests may be turned away while the silent and late ones hold ports. Shorter
    // than elsewhere, since every silent or late request waits it out twice (the reply
    // wait and the drain); a prompt reply still takes a few milliseconds under the
    // sanitizers.
    auto limits = roomyLimits();
    limits.replyWait = scaled(150ms);
    limits.portWait = limits.replyWait;
    // Before the workers: the late ones reply once the relay has given up.
    InProcessRelay relay(ports, limits);
    std::atomic<bool> clientsDone{false};
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(
            p, [&relay, &clientsDone](WorkerCall& call) { moodyWorker(call, relay, clientsDone); },
            true));
    }

    constexpr int clients = 8;
    constexpr int requestsPerClient = 250;
    // Bounded in time as well: sanitizer builds get through fewer.
    const auto until = Clock::now() + 60s;
    std::atomic<int> sent{0}, ok{0}, failed{0}, turnedAway{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 random(1000 + c);
            HttpConnection connection(relay.httpPort());
            for (int i = 0; i < requestsPerClient && Clock::now() < until; ++i) {
                const auto roll = random() % 100;
                const auto mood = roll < 2 ? Mood::late
                                  : roll < 4 ? Mood::brokenReply
                                  : roll < 5 ? Mood::veryLate
                                  : roll < 20 ? Mood::slow
                                              : Mood::prompt;
                const auto body = "client " + std::to_string(c) + " request " + std::to_string(i) +
                                  " |" + moodText(mood) + "|";
                if (!connection.send(requestText("POST", "/", body))) break;
                ++sent;
                auto response = connection.readResponse(15s);
                if (!response) break;
                if (response->status == 200) {
                    if (response->body == "reply to " + body) {
                        ++ok;
                    } else {
                        ++wrong;
                        ADD_FAILURE() << body << " got: " << response->body;
                    }
                } else if (response->status == 503) {
                    ++turnedAway;
                } else {
                    ++failed;
                    EXPECT_EQ(response->status, 500) << body;
                    EXPECT_NE(mood, Mood::prompt) << body;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    clientsDone = true;
    std::printf("%d requests: %d replies, %d failed, %d turned away, %d to the wrong client\n",
                sent.load(), ok.load(), failed.load(), turnedAway.load(), wrong.load());
    EXPECT_EQ(wrong, 0);
    // Enough replies to have crossed, had any been crossing. How many more depends on how
    // soon the very late ones hold every port until the end (half of them on a quiet
    // machine, a third under AddressSanitizer).
    EXPECT_GT(ok, sent / 10);
    EXPECT_GT(failed, 0);
}

// With every port set aside (its worker gone), /ready turns balancers away; it is ready
// again once the back-off has ended, with no payment sent meanwhile: a balancer that
// stopped sending must see the relay come back (the payment that follows is the probe).
// So it is where the listener table cannot be read: the payments alone tell.
TEST(InProcessRelay, ReadyTurnsAwayBalancersWhileEveryPortIsSetAside) {
    const auto p = freeWorkerPort();
    auto worker = std::make_unique<FakeWorker>(p);
    auto limits = shortReplyWaitLimits();
    limits.metrics = true;
    limits.listenerCheckInterval = {};
    InProcessRelay relay({p}, limits);
    ASSERT_TRUE(relay.operatorsPort());
    const auto ready = [&] { return httpRequest(*relay.operatorsPort(), "GET", "/ready"); };
    auto answer = ready();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ready\n");

    worker->stop();
    bool sawSetAside = false;
    for (int attempt = 0; attempt < 5 && !sawSetAside; ++attempt) {
        EXPECT_EQ(httpRequest(relay.httpPort(), "POST", "/pay", "x").value().status, 500);
        answer = ready();
        ASSERT_TRUE(answer);
        sawSetAside = answer->status == 503;
    }
    ASSERT_TRUE(sawSetAside) << relay.log();
    EXPECT_EQ(answer->body, "every kestrune port is set aside\n");
    EXPECT_TRUE(waitUntil([&] { return ready().value().status == 200; }, 20s)) << relay.log();
    worker = std::make_unique<FakeWorker>(p);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto probe = httpRequest(relay.httpPort(), "POST", "/pay", "probe");
            return probe && probe->status == 200;
        },
        20s))
        << relay.log();
    EXPECT_EQ(ready().value().status, 200);
}

// Between payments, the kernel's table of listeners tells: a relay whose only worker has
// gone turns balancers away with no payment sent to find out, says so in its gauge, and
// answers the payments that come anyway with 503 (nothing sent); it is ready again as soon
// as a worker listens, before any payment.
TEST(InProcessRelay, ReadyFollowsTheWorkersListeningWithoutAPayment) {
    const auto p = freeWorkerPort();
    auto worker = std::make_unique<FakeWorker>(p);
    auto limits = shortReplyWaitLimits();
    limits.metrics = true;
    // Short back-offs, so that several end while the case waits below.
    limits.firstBackoff = scaled(25ms);
    limits.longestBackoff = scaled(100ms);
    InProcessRelay relay({p}, limits);
    ASSERT_TRUE(relay.operatorsPort());
    const auto ready = [&] { return httpRequest(*relay.operatorsPort(), "GET", "/ready").value(); };
    const auto gauge = [&](const char* state) {
        return httpRequest(*relay.operatorsPort(), "GET", "/metrics")
                   .value()
                   .body.find(fmt::format("kestrune_relay_ports{{state=\"{}\"}} 1", state)) !=
               std::string::npos;
    };
    EXPECT_EQ(ready().status, 200);
    EXPECT_TRUE(gauge("free"));

    worker->stop();
    EXPECT_TRUE(waitUntil([&] { return ready().status == 503; }, 2s)) << relay.log();
    EXPECT_EQ(ready().body, "every kestrune port is set aside\n");
    EXPECT_TRUE(gauge("set_aside"));
    const auto turnedAway = httpRequest(relay.httpPort(), "POST", "/pay", "x").value();
    EXPECT_EQ(turnedAway.status, 503);
    EXPECT_EQ(countLines(relay.log(), "failed to connect to kestrune"), 0) << relay.log();
    // However long it lasts: no back-off ends it.
    std::this_thread::sleep_for(3 * limits.longestBackoff);
    EXPECT_EQ(ready().status, 503);
    EXPECT_EQ(worker->requests().size(), 0u);

    worker = std::make_unique<FakeWorker>(p);
    EXPECT_TRUE(waitUntil([&] { return ready().status == 200; }, 2s)) << relay.log();
    EXPECT_TRUE(gauge("free"));
    const auto paid = httpRequest(relay.httpPort(), "POST", "/pay", "y").value();
    EXPECT_EQ(paid.status, 200) << relay.log();
    EXPECT_EQ(paid.body, "y");
}

// A port held for a late reply serves no one: with every port so held, every payment
// gets 503, and the operators' /ready says so until a port is back.
TEST(InProcessRelay, ReadyTurnsAwayBalancersWhileEveryPortIsHeldForALateReply) {
    const auto p = freeWorkerPort();
    Gate release;
    FakeWorker worker(p, [&](WorkerCall& call) {
        const auto request = call.readRecorded();
        if (request == "late") release.wait();
        call.reply("reply to " + request);
    });
    auto limits = shortReplyWaitLimits();
    limits.portWait = shortReplyWait;
    limits.metrics = true;
    InProcessRelay relay({p}, limits);
    ASSERT_TRUE(relay.operatorsPort());
    const auto ready = [&] { return httpRequest(*relay.operatorsPort(), "GET", "/ready"); };
    const auto timedOut = httpRequest(relay.httpPort(), "POST", "/pay", "late");
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->status, 500);
    const auto held = ready();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 503);
    EXPECT_EQ(held->body, "every kestrune port is set aside or held for a late reply\n");
    EXPECT_EQ(httpRequest(relay.httpPort(), "POST", "/pay", "x").value().status, 503);
    release.open();
    ASSERT_TRUE(relay.waitForLog("discarded a late reply of 13 bytes from kestrune port " +
                                 std::to_string(p)))
        << relay.log();
    EXPECT_TRUE(waitUntil([&] { return ready().value().status == 200; }));
    EXPECT_EQ(httpRequest(relay.httpPort(), "POST", "/pay", "y").value().status, 200);
}

// A listening socket of another's on 0.0.0.0:port, as a process that took a reply port.
class PortTaken {
public:
    explicit PortTaken(std::int64_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(fd_, 1) == 0;
    }
    ~PortTaken() { release(); }
    PortTaken(const PortTaken&) = delete;
    PortTaken& operator=(const PortTaken&) = delete;
    bool listening() const { return listening_; }
    void release() {
        if (fd_ >= 0) close(std::exchange(fd_, -1));
    }

private:
    int fd_;
    bool listening_ = false;
};

// Another socket on one worker's reply port: nothing can be sent on that port, so, as for a
// worker that refuses, its port is set aside (named, with why) and every payment goes to
// the workers beside it within its wait; once the socket has gone the port comes back.
TEST(InProcessRelay, AReplyPortTakenByAnotherSocketCostsNoPayment) {
    const auto ports = freeWorkerPorts(3);
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (const auto p : ports) workers.push_back(std::make_unique<FakeWorker>(p));
    const auto p = ports[0];
    PortTaken taken(p + 1);
    ASSERT_TRUE(taken.listening());
    const auto limits = roomyLimits();
    InProcessRelay relay(ports, limits);
    for (int i = 0; i < 12; ++i) {
        const auto body = "payment " + std::to_string(i);
        auto response = httpRequest(relay.httpPort(), "POST", "/", body);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << relay.log();
        EXPECT_EQ(response->body, body);
    }
    EXPECT_EQ(workers[0]->calls(), 0);
    const auto port = std::to_string(p);
    const auto replyPort = std::to_string(p + 1);
    EXPECT_EQ(countLines(relay.log(), "could not open response listener on port " + replyPort +
                                          ": address already in use"),
              1)
        << relay.log();
    // The first back-off, which this relay has at a fraction of the binary's second.
    const auto backoff = fmt::format("{}", std::chrono::duration<double>(limits.firstBackoff).count());
    EXPECT_EQ(countLines(relay.log(), "kestrune port " + port + " set aside for " + backoff +
                                          " seconds: reply port " + replyPort +
                                          " is in use by another process"),
              1)
        << relay.log();

    // Its back-off over, the next payment that draws it brings it back.
    taken.release();
    ASSERT_TRUE(waitUntil(
        [&] {
            auto response = httpRequest(relay.httpPort(), "POST", "/", "later");
            return response && response->status == 200 && workers[0]->calls() > 0;
        },
        10s))
        << relay.log();
    EXPECT_TRUE(relay.waitForLog("kestrune port " + port + " is back")) << relay.log();
}

// With no other worker to go to, the payment is turned away unsent (503, retryable), not
// answered as a worker's failure. Each request tries the port again, and any local user
// can hold a reply port: its line is paced, not one a request.
TEST(InProcessRelay, AReplyPortTakenWithNoOtherWorkerIsTurnedAwayUnsent) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    PortTaken taken(p + 1);
    ASSERT_TRUE(taken.listening());
    InProcessRelay relay({p}, roomyLimits());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        auto response = httpRequest(relay.httpPort(), "POST", "/", "payment");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 503) << relay.log();
    }
    EXPECT_EQ(worker.calls(), 0);
    EXPECT_TRUE(relay.waitForLog("could not open response listener on port " +
                                 std::to_string(p + 1)))
        << relay.log();
    // One line every 5 s at most, however many requests tried the port meanwhile.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(countLines(relay.log(), "could not open response listener on port " +
                                          std::to_string(p + 1)),
              1 + seconds / 5)
        << relay.log();
}

// Every descriptor number below a lowered limit taken, but `spare`, for as long as it
// lives: this process out of descriptors, as a crowd would leave it.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 2;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        // Room for `spare` above what is open; every gap below is filled.
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) held_.push_back(fd);
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorsTaken() { release(); }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
    void release() {
        for (const int fd : held_) close(fd);
        held_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

struct ShortageCase {
    std::string name;
    int spare;  // descriptors left: 0, none for the reply listener; 1, none for the connect
};
void PrintTo(const ShortageCase& c, std::ostream* out) { *out << c.name; }

class DescriptorShortage : public testing::TestWithParam<ShortageCase> {};

// A request whose exchange cannot have its descriptors is turned away with 503 before its
// payment goes out: at once, not after trying every port, its port back in the pool
// without a mark against its worker, and the next request served once there is room.
TEST_P(DescriptorShortage, IsTurnedAwayBeforeThePaymentAndCostsTheWorkerNothing) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer, built in beside it, checks the memory behind each dynamic
    // type through a pipe of its own: with this process out of descriptors it reports every
    // such check as a fault. The binary's descriptor crowds run under both sanitizers.
    GTEST_SKIP() << "the sanitizer's own checks need descriptors";
#endif
    const auto& c = GetParam();
    const auto ports = freeWorkerPorts(2);
    FakeWorker first(ports[0]);
    FakeWorker second(ports[1]);
    InProcessRelay relay(ports, roomyLimits());
    // The client is connected and its head read before the descriptors run out.
    HttpConnection connection(relay.httpPort());
    const std::string body = "payment";
    const auto request = requestText("POST", "/", body);
    ASSERT_TRUE(connection.send(request.substr(0, request.size() - 2)));
    ASSERT_TRUE(waitUntil([&] { return relay.control().connections() == 1; }));
    std::optional<HttpResponse> response;
    Clock::duration answeredIn{};
    {
        DescriptorsTaken taken(c.spare);
        const auto sent = Clock::now();
        ASSERT_TRUE(connection.send(request.substr(request.size() - 2)));
        response = connection.readResponse(5s);
        answeredIn = Clock::now() - sent;
    }
    ASSERT_TRUE(response) << relay.log();
    EXPECT_EQ(response->status, 503) << relay.log();
    EXPECT_LT(answeredIn, roomyLimits().portWait / 2) << "the request waited out its port wait";
    EXPECT_EQ(first.calls() + second.calls(), 0);
    EXPECT_TRUE(relay.waitForLog("resources are exhausted: ")) << relay.log();
    EXPECT_TRUE(waitUntil([&] { return relay.freePorts().size() == ports.size(); }))
        << "a port was kept back";
    EXPECT_EQ(relay.log().find("set aside"), std::string::npos) << relay.log();

    auto after = httpRequest(relay.httpPort(), "POST", "/", "after");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << relay.log();
    EXPECT_EQ(after->body, "after");
}

INSTANTIATE_TEST_SUITE_P(InProcessRelay, DescriptorShortage,
                         testing::Values(ShortageCase{"NoneForTheReplyListener", 0},
                                         ShortageCase{"NoneForTheConnect", 1}),
                         [](const auto& info) { return info.param.name; });

// A directory of the test's own, removed at the end, for relays that share one.
struct StateDirectoryOfTheTest {
    StateDirectoryOfTheTest() {
        char pathTemplate[] = "/tmp/relay-test-shared-XXXXXX";
        if (mkdtemp(pathTemplate)) path = pathTemplate;
    }
    ~StateDirectoryOfTheTest() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// The relay in the test process is the binary's wiring: with the access log and the
// metrics on, a payment leaves its access line, its request id and its count, and its
// port is recorded and locked in the state directory as the binary's are.
TEST(InProcessRelay, RunsTheBinarysWiring) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    StateDirectoryOfTheTest state;
    ASSERT_FALSE(state.path.empty());
    InProcessLimits limits = roomyLimits();
    limits.accessLog = true;
    limits.metrics = true;
    limits.stateDirectory = state.path;
    InProcessRelay relay({p}, limits);

    const auto response = httpRequest(relay.httpPort(), "POST", "/pay", "payment", 10s);
    ASSERT_TRUE(response) << relay.log();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "payment");
    const auto requestId = response->header("X-Request-Id");
    ASSERT_TRUE(requestId) << "no request id";
    EXPECT_TRUE(relay.waitForLog("request_id=" + *requestId)) << relay.log();
    EXPECT_TRUE(relay.waitForLog("worker_port=" + std::to_string(p))) << relay.log();

    ASSERT_TRUE(relay.operatorsPort());
    ASSERT_TRUE(relay.metrics());
    const auto scrape = httpRequest(*relay.operatorsPort(), "GET", "/metrics", {}, 10s);
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);
    EXPECT_NE(scrape->body.find("kestrune_relay_http_responses_total{code=\"200\"} 1"),
              std::string::npos)
        << scrape->body;
    const auto ready = httpRequest(*relay.operatorsPort(), "GET", "/ready", {}, 10s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);

    EXPECT_TRUE(std::filesystem::exists(state.path / ("port-" + std::to_string(p))));
    // A second relay on the same directory is refused the port the first holds (built
    // alone: an InProcessRelay would take the first one's log).
    auto config = inProcessConfig({p}, limits);
    try {
        relay::buildRelay(config);
        ADD_FAILURE() << "a second relay took kestrune port " << p;
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "kestrune port " + std::to_string(p) +
                                             " is in use by another relay as a kestrune port");
    }
}

// Without them, as the binary without its variables: no access line, no operators' port.
TEST(InProcessRelay, KeepsTheAccessLogAndTheMetricsOffUnlessAsked) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    InProcessRelay relay({p}, roomyLimits());
    const auto response = httpRequest(relay.httpPort(), "POST", "/pay", "payment", 10s);
    ASSERT_TRUE(response) << relay.log();
    EXPECT_EQ(response->status, 200);
    // Request ids are always on.
    EXPECT_TRUE(response->header("X-Request-Id"));
    EXPECT_FALSE(relay.operatorsPort());
    EXPECT_FALSE(relay.metrics());
    EXPECT_EQ(relay.log().find("request_id="), std::string::npos) << relay.log();
}

// The graceful stop is the relay's own, the binary's and this one's: a payment under way
// is answered, the connection closed after it, and the stop ends with status 0 once
// nothing is in flight.
TEST(InProcessRelay, StopsGracefullyAsTheBinaryDoes) {
    const auto p = freeWorkerPort();
    Gate replies;
    FakeWorker worker(p, [&](WorkerCall& call) {
        auto payment = call.readRequest();
        replies.wait();
        call.reply("reply to " + payment);
    });
    InProcessRelay relay({p}, roomyLimits());
    auto pending = std::async(std::launch::async, [&] {
        return httpRequest(relay.httpPort(), "POST", "/", "in flight", 20s);
    });
    ASSERT_TRUE(waitUntil([&] { return worker.calls() == 1; }));
    auto status = std::async(std::launch::async, [&] { return relay.stopGracefully(); });
    ASSERT_TRUE(relay.waitForLog("stopping on signal 15: taking no new requests, finishing 1 "
                                 "connections and 1 exchanges in flight"))
        << relay.log();
    EXPECT_EQ(status.wait_for(300ms), std::future_status::timeout) << "the stop did not wait";
    replies.open();
    const auto response = pending.get();
    ASSERT_TRUE(response) << relay.log();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "reply to in flight");
    EXPECT_EQ(response->header("Connection"), "close");
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready) << relay.log();
    EXPECT_EQ(status.get(), 0);
    EXPECT_TRUE(relay.waitForLog("stopped: everything in flight was finished\n")) << relay.log();
}

}  // namespace
