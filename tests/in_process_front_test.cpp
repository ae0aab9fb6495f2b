// The HTTP front in this process, with limits of a few hundred milliseconds: clients that
// run into the read limit or the memory budget, and workers that break an exchange off.
// Every loop is bounded in count and time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.hpp"
#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/in_process_relay.hpp"
#include "support/process.hpp"
#include "support/worker_faults.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// What a case waits out; every other limit is roomy (see roomyLimits).
constexpr auto waitedOut = scaled(200ms);

// Limits long enough that a sanitizer build, several times slower, stays well within
// them, except those in `shortened`, which a case waits out.
InProcessLimits roomyLimits(std::initializer_list<Clock::duration InProcessLimits::*> shortened = {}) {
    InProcessLimits limits;
    limits.read = 10s;
    limits.write = 10s;
    limits.replyWait = 5s;
    limits.sendBound = 10s;
    limits.portWait = 1s;  // as the binary has it
    for (auto limit : shortened) limits.*limit = waitedOut;
    return limits;
}

// The relay and the test share this process's descriptors: a crowd of clients needs
// both ends.
class InProcessFront : public testing::Test {
protected:
    static void SetUpTestSuite() { raiseOwnDescriptorLimit(); }
};

// True once the peer has closed; whatever it sent before is read and dropped.
bool closedByPeer(int fd) {
    char chunk[4096];
    for (;;) {
        const auto n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// A connection waiting for its next request holds nothing of the budget, whatever its last
// request held: its read buffer went with the body, and its parsed head with the response.
TEST_F(InProcessFront, AConnectionBetweenRequestsHoldsNothingOfTheBudget) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, [](WorkerCall& call) { call.reply(std::to_string(call.readRequest().size())); });
    InProcessRelay relay({p}, roomyLimits());
    HttpConnection connection(relay.httpPort());
    // A head past what a connection holds uncharged, and a body that arrives after it.
    const std::string body(40000, 'b');
    ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(6000, 'p') +
                                "\r\nContent-Length: 40000\r\n\r\n"));
    ASSERT_TRUE(connection.send(body));
    auto response = connection.readResponse(10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "40000");
    waitUntil([&] { return relay.budget().inUse() == 0; }, 5s);
    EXPECT_EQ(relay.budget().inUse(), 0u);
    // And it still serves.
    ASSERT_TRUE(connection.send(requestText("POST", "/", "again")));
    response = connection.readResponse(10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "5");
}

// The read limit runs from the connection's start, not from its last byte: clients that
// trickle their request are cut off at the limit however often they send.
TEST_F(InProcessFront, SlowClientsAreCutOffWhileOthersAreServed) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    auto limits = roomyLimits();
    // Long enough for dozens of trickles and good requests before the cut (scaled: in a
    // sanitizer build too).
    limits.read = scaled(500ms);
    InProcessRelay relay({p}, limits);
    constexpr int slowCount = 300;
    std::vector<int> slow;
    std::vector<Clock::time_point> opened;
    for (int i = 0; i < slowCount; ++i) {
        // The relay accepts after the connect begins: no connection may go before this
        // plus the limit.
        opened.push_back(Clock::now());
        const int fd = openConnection(relay.httpPort());
        ASSERT_GE(fd, 0);
        // Half of them trickle their head, half their body.
        sendAll(fd, i % 2 ? "POST / HTTP/1.1\r\nHost: x\r\n"
                          : "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
        slow.push_back(fd);
    }
    const auto start = Clock::now();
    // The trickle's pace: each slow client sends dozens of times within the limit.
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(limits.read) / 40;
    int served = 0;
    std::vector<bool> closed(slowCount, false);
    int closedCount = 0;
    while (closedCount < slowCount && Clock::now() - start < 2 * limits.read + 10s) {
        for (int i = 0; i < slowCount; ++i) {
            if (closed[i]) continue;
            if (closedByPeer(slow[i])) {
                closed[i] = true;
                ++closedCount;
                EXPECT_GE(Clock::now() - opened[i], limits.read);
            } else {
                sendAll(slow[i], i % 2 ? "X-Slow: 1\r\n" : "c");
            }
        }
        const auto before = Clock::now();
        auto response = httpRequest(relay.httpPort(), "POST", "/", "good");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "good");
        EXPECT_LT(Clock::now() - before, 2s);
        ++served;
        std::this_thread::sleep_for(pause);
    }
    EXPECT_EQ(closedCount, slowCount);
    // At the limit, not at a multiple of it.
    EXPECT_LT(Clock::now() - start, limits.read * 17 / 10);
    EXPECT_GT(served, 10);
    for (int fd : slow) close(fd);
    std::printf("slow clients cut off: %d; good requests served meanwhile: %d\n", closedCount,
                served);
}

// A head that stalls is not idle, and holds its place at the cap until its read limit:
// on the operators' port, whose scrapers and probes send at once, that is its own first
// request limit from the accept (the binary's 3 s, here a fraction of the read limit),
// while the HTTP port keeps its read limit.
TEST_F(InProcessFront, AStalledFirstHeadHasLessTimeOnTheOperatorsPort) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    auto limits = roomyLimits();
    limits.metrics = true;
    limits.read = 3s;
    limits.operatorsFirstRequest = waitedOut;
    InProcessRelay relay({p}, limits);
    ASSERT_TRUE(relay.operatorsPort());
    HttpConnection onHttp(relay.httpPort());
    HttpConnection onOperators(*relay.operatorsPort());
    const auto start = Clock::now();
    ASSERT_TRUE(onHttp.send("POST / HTTP/1.1\r\nHo"));
    ASSERT_TRUE(onOperators.send("GET /ready HTTP/1.1\r\nHo"));
    ASSERT_TRUE(onOperators.waitClosed(3s)) << relay.log();
    const auto closedAfter = Clock::now() - start;
    EXPECT_GT(closedAfter, waitedOut - 100ms);
    EXPECT_LT(closedAfter, waitedOut + 1500ms);
    // Past the operators' limit, the HTTP port's head still has its time.
    EXPECT_FALSE(onHttp.waitClosed(0ms)) << relay.log();
    EXPECT_TRUE(onHttp.send("st: x\r\nContent-Length: 2\r\n\r\nok"));
    const auto answer = onHttp.readResponse(5s);
    ASSERT_TRUE(answer) << relay.log();
    EXPECT_EQ(answer->status, 200);
}

// An idle keep-alive connection, a head that stalls and a body that stalls are each
// closed at the read limit, no sooner than the idle time the responses announce, while
// other clients are served.
TEST_F(InProcessFront, SlowAndIdleConnectionsAreClosedAfterTheReadTimeout) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    auto limits = roomyLimits();
    // Long enough that "Keep-Alive: timeout=N" (the limit less a second's margin, in whole
    // seconds) announces a second.
    limits.read = 2s;
    InProcessRelay relay({p}, limits);
    HttpConnection idle(relay.httpPort());
    ASSERT_TRUE(idle.send(requestText("POST", "/", "once")));
    const auto once = idle.readResponse();
    ASSERT_TRUE(once);
    const auto idleSince = Clock::now();
    const auto announced = keepAliveTimeout(*once);
    ASSERT_TRUE(announced);
    EXPECT_GT(*announced, 0s);
    HttpConnection slowHead(relay.httpPort());
    ASSERT_TRUE(slowHead.send("POST / HTTP/1.1\r\nHost: x\r\n"));
    HttpConnection slowBody(relay.httpPort());
    ASSERT_TRUE(slowBody.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));

    const auto start = Clock::now();
    // A client told "Keep-Alive: timeout=N" may reuse the connection for N seconds, and
    // its request needs time to arrive.
    EXPECT_TRUE(idle.waitClosed(20s));
    EXPECT_GT(Clock::now() - idleSince, *announced + 500ms);
    for (auto* connection : {&idle, &slowHead, &slowBody}) {
        EXPECT_TRUE(connection->waitClosed(20s));
        const auto elapsed = Clock::now() - start;
        EXPECT_GT(elapsed, limits.read * 7 / 10);
        EXPECT_LT(elapsed, limits.read * 16 / 10);
    }
    // Meanwhile, and after, other clients are served.
    auto response = httpRequest(relay.httpPort(), "POST", "/", "still here");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "still here");
    EXPECT_TRUE(relay.waitForLog("failed to read body"));
}

struct InProcessWorkerFault {
    WorkerFault fault;
    InProcessLimits limits;
    // The faulty requests are answered no sooner than this: the bound that ends them, and
    // not a shorter one.
    Clock::duration answeredNoSooner{};
};
void PrintTo(const InProcessWorkerFault& c, std::ostream* out) { *out << c.fault.name; }

class WorkerFaults : public InProcessFront,
                     public testing::WithParamInterface<InProcessWorkerFault> {};

TEST_P(WorkerFaults, EndAsDocumentedAndLoseNoPort) {
    const auto& c = GetParam();
    Clock::duration answeredAfter{};
    expectFaultEndsAsDocumentedAndLosesNoPort(
        c.fault,
        [&](const std::vector<std::int64_t>& ports) {
            return std::make_unique<InProcessRelay>(ports, c.limits);
        },
        &answeredAfter);
    EXPECT_GE(answeredAfter, c.answeredNoSooner);
}

// A worker that never reads is given up on at the send bound, however much shorter the
// reply wait is (the binary's bound, 10 s whatever the reply wait, is relayLimits's: see
// relay_limits_test.cpp).
InProcessLimits sendBoundPastTheReplyWait() {
    auto limits = roomyLimits({&InProcessLimits::replyWait});
    limits.sendBound = 3 * waitedOut;
    return limits;
}

INSTANTIATE_TEST_SUITE_P(
    InProcessFront, WorkerFaults,
    testing::Values(
        // The reply connection breaks: the port drains for a reply wait.
        InProcessWorkerFault{WorkerFault{"DiesMidReply",
                                         [](WorkerCall& call) {
                                             call.readRequest();
                                             const int fd = call.connectBack();
                                             sendAll(fd, "half");
                                             // Dying with unread data on the socket resets it.
                                             linger reset{1, 0};
                                             setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset,
                                                        sizeof reset);
                                             close(fd);
                                         },
                                         10, 500, "could not read response body"},
                             roomyLimits({&InProcessLimits::replyWait})},
        InProcessWorkerFault{WorkerFault{"ResetsTheRequest",
                                         [](WorkerCall& call) {
                                             linger reset{1, 0};
                                             setsockopt(call.requestFd, SOL_SOCKET, SO_LINGER,
                                                        &reset, sizeof reset);
                                         },
                                         // The reset may come before the connection is
                                         // reported made.
                                         8 << 20, 500, "failed to"},
                             roomyLimits({&InProcessLimits::replyWait})},
        // The send bound, then the drain.
        InProcessWorkerFault{workerThatNeverReads(), sendBoundPastTheReplyWait(), 3 * waitedOut},
        InProcessWorkerFault{WorkerFault{"HugeReply",
                                         [](WorkerCall& call) {
                                             call.readRequest();
                                             call.reply(std::string(8 << 20, 'r'));
                                         },
                                         10, 200, ""},
                             roomyLimits()}),
    [](const auto& info) { return info.param.fault.name; });

// A small budget, so that attacks reach it quickly and memory can be checked against it.
constexpr std::size_t testBudget = 32 << 20;
// What a connection holds outside the budget at most, as the README states it: its first
// bytes of a request (4 KiB) and its own state.
constexpr long connectionKiB = 8;
// More unfinished heads than the budget holds.
constexpr int headCrowd = 2000;

struct HostileCase {
    std::string name;
    // Runs the attack against the relay's HTTP port; returns the status it got (0: none).
    std::function<int(std::int64_t httpPort)> attack;
    int status;
    std::string logLine;  // the relay's account of it, if any
    InProcessLimits limits = roomyLimits();
    int connections = 1;  // that the attack holds open at once
};
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileClients : public InProcessFront, public testing::WithParamInterface<HostileCase> {
protected:
    // As the relay's start-up does: with glibc's defaults, freed bodies stay in its heap,
    // and this process's resident size would no longer follow the budget.
    static void SetUpTestSuite() {
        InProcessFront::SetUpTestSuite();
        relay::keepLargeBodiesOutOfTheHeap();
    }
};

// Sends `head` and then `bytes` in pieces as fast as the relay takes them, and returns
// the status of the answer, if one comes before the relay closes.
int sendAndRead(std::int64_t port, const std::string& head, std::size_t bytes, char fill = 'x',
                std::chrono::milliseconds bound = 20s) {
    HttpConnection connection(port);
    if (!connection.send(head)) return 0;
    const std::string piece(64 * 1024, fill);
    for (std::size_t sent = 0; sent < bytes; sent += piece.size()) {
        if (!connection.send(std::string_view(piece).substr(0, std::min(piece.size(), bytes - sent)))) {
            break;  // refused early and closed: the answer is already there
        }
    }
    auto response = connection.readResponse(bound);
    if (!response) return 0;
    if (response->status != 200) {
        EXPECT_TRUE(connection.waitClosed(5s)) << "the connection stays open after a refusal";
    }
    return response->status;
}

std::string chunkedHead() { return "POST /pay HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"; }

// The worker's side of the attacks. The relay shares this process, whose resident size
// is the measure of what the relay holds, so the worker keeps little of what it is sent
// and writes its largest reply from a small piece.
void hostileWorker(WorkerCall& call) {
    constexpr std::size_t kept = 1 << 20;
    std::string request;
    std::size_t size = 0;
    char chunk[65536];
    for (;;) {
        const auto n = recv(call.requestFd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
        request.append(chunk, std::min(static_cast<std::size_t>(n), kept - std::min(kept, request.size())));
    }
    // The attack that asks for it gets a reply larger than the whole budget.
    if (request == "huge reply please") {
        const int fd = call.connectBack();
        if (fd < 0) return;
        const std::string piece(64 * 1024, 'r');
        for (std::size_t sent = 0; sent < testBudget + (1 << 20) && sendAll(fd, piece);) {
            sent += piece.size();
        }
        close(fd);
        return;
    }
    // Uploads are answered briefly: what they test is the request side.
    if (size > (1 << 20)) return (void)call.reply("received");
    call.reply(request);
}

// Whatever one client sends, the relay answers it, goes on serving others meanwhile and
// afterwards, and gives back the descriptors and memory the attack took.
TEST_P(HostileClients, AreAnsweredWhileOthersAreServed) {
    const auto& c = GetParam();
    const auto ports = freeWorkerPorts(3);
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (auto p : ports) workers.push_back(std::make_unique<FakeWorker>(p, hostileWorker));
    auto limits = c.limits;
    limits.memoryBudget = testBudget;
    InProcessRelay relay(ports, limits);
    const auto pid = getpid();
    ASSERT_EQ(relay.budget().total(), testBudget);
    const int fdsBefore = openDescriptors(pid);
    const long rssBefore = residentKiB(pid);

    std::atomic<bool> attacking{true};
    std::atomic<long> rssPeak{rssBefore};
    std::thread sampler([&] {
        while (attacking) {
            rssPeak = std::max(rssPeak.load(), residentKiB(pid));
            std::this_thread::sleep_for(10ms);
        }
    });
    auto attack = std::async(std::launch::async, [&] { return c.attack(relay.httpPort()); });
    int servedDuring = 0;
    while (attack.wait_for(100ms) != std::future_status::ready) {
        const auto before = Clock::now();
        auto response = httpRequest(relay.httpPort(), "POST", "/", "good " + std::to_string(servedDuring));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << relay.log();
        EXPECT_LT(Clock::now() - before, 2s) << "a good client waited";
        ++servedDuring;
    }
    const int status = attack.get();
    attacking = false;
    sampler.join();
    EXPECT_EQ(status, c.status) << relay.log();
    if (!c.logLine.empty()) {
        EXPECT_TRUE(relay.waitForLog(c.logLine)) << relay.log();
    }

    // Afterwards: every port serves (any drain has run out) and nothing is held.
    ASSERT_TRUE(waitForLines(relay, "no late reply from kestrune port",
                             countLines(relay.log(), "could not read response body"), 10s));
    expectEveryPortServes(relay, ports.size());
    waitUntil([&] { return openDescriptors(pid) <= fdsBefore + 2; }, 10s, /*interval=*/50ms);
    EXPECT_LE(openDescriptors(pid), fdsBefore + 2);
    waitUntil([&] { return relay.budget().inUse() == 0; }, 10s);
    EXPECT_EQ(relay.budget().inUse(), 0u) << "the attack left some of the budget held";
    const long rssAfter = residentKiB(pid);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The budget bounds what bodies and heads hold, the moment a growing body is copied
    // included; each connection holds a little besides. (Sanitizers keep freed memory
    // aside on purpose: no bound to check there.)
    EXPECT_LT(rssPeak.load() - rssBefore,
              static_cast<long>(testBudget / 1024) + 16 * 1024 + c.connections * connectionKiB);
#endif
    std::printf("%s: resident KiB %ld -> peak %ld -> %ld (budget %zu KiB); %d good requests "
                "served during the attack\n",
                c.name.c_str(), rssBefore, rssPeak.load(), rssAfter, testBudget / 1024, servedDuring);
}

INSTANTIATE_TEST_SUITE_P(
    InProcessFront, HostileClients,
    testing::Values(
        // A declared length sizes nothing; one the budget could never hold is refused
        // before any of the body is read.
        HostileCase{"HugeContentLength",
                    [](std::int64_t port) {
                        int status = 0;
                        for (const char* length : {"99999999999999", "18446744073709551615",
                                                   "33554433"}) {
                            status = sendAndRead(port,
                                                 std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ") +
                                                     length + "\r\n\r\n",
                                                 3);
                            EXPECT_EQ(status, 413) << length;
                        }
                        // One past what 64 bits hold is not a length at all.
                        EXPECT_EQ(sendAndRead(port,
                                              "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                              "18446744073709551616\r\n\r\n",
                                              3),
                                  400);
                        return status;
                    },
                    413, "request body larger than the memory budget"},
        HostileCase{"EmptyLineFlood",
                    [](std::int64_t port) {
                        HttpConnection connection(port);
                        const std::string lines(64 * 1024, '\n');
                        for (int i = 0; i < 64; ++i) {
                            if (!connection.send(lines)) break;
                        }
                        auto response = connection.readResponse(10s);
                        return response ? response->status : 0;
                    },
                    431, ""},
        HostileCase{"ChunkedBodyOverTheBudget",
                    [](std::int64_t port) {
                        std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
                        HttpConnection connection(port);
                        connection.send(chunkedHead());
                        for (std::size_t sent = 0; sent < testBudget + (2 << 20); sent += 0x10000) {
                            if (!connection.send(chunk)) break;
                        }
                        auto response = connection.readResponse(10s);
                        return response ? response->status : 0;
                    },
                    413, "request body larger than the memory budget"},
        // Several clients upload at once, together more than the budget: those that find
        // it spent are turned away as when no worker is free.
        HostileCase{"UploadsTogetherOverTheBudget",
                    [](std::int64_t port) {
                        std::vector<std::future<int>> uploads;
                        for (int i = 0; i < 6; ++i) {
                            uploads.push_back(std::async(std::launch::async, [port] {
                                const std::size_t size = testBudget / 3;
                                return sendAndRead(port,
                                                   "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                       std::to_string(size) + "\r\n\r\n",
                                                   size);
                            }));
                        }
                        int turnedAway = 0;
                        for (auto& upload : uploads) {
                            const int status = upload.get();
                            EXPECT_TRUE(status == 200 || status == 503) << status << "\n";
                            turnedAway += status == 503;
                        }
                        return turnedAway > 0 ? 503 : 200;
                    },
                    503, "resources are exhausted"},
        HostileCase{"ReplyOverTheBudget",
                    [](std::int64_t port) {
                        auto response = httpRequest(port, "POST", "/", "huge reply please", 20s);
                        return response ? response->status : 0;
                    },
                    // Read to its end and dropped: the payment was made, so never a 503.
                    500, "over the memory budget (larger than any reply it can hold); discarded"},
        // A field longer than the parser's field container holds (about 64 KiB), in the
        // head or in a chunked trailer.
        HostileCase{"LongHeaderField",
                    [](std::int64_t port) {
                        return sendAndRead(port,
                                           "POST / HTTP/1.1\r\nHost: x\r\nCookie: s=" +
                                               std::string(70000, 'a') + "\r\nContent-Length: 1\r\n\r\n",
                                           1);
                    },
                    431, ""},
        HostileCase{"LongTrailerField",
                    [](std::int64_t port) {
                        return sendAndRead(port,
                                           chunkedHead() + "1\r\na\r\n0\r\nX-Trailer: " +
                                               std::string(70000, 't') + "\r\n\r\n",
                                           0);
                    },
                    431, "failed to read body"},
        // Each trailer field would cost the parser an element of its own, outside the
        // budget: a trailer has a head's line cap. Several at once, so that what they would
        // cost adds up.
        HostileCase{"ManyTinyTrailerFields",
                    [](std::int64_t port) {
                        std::string trailer;
                        for (int i = 0; i < 200000; ++i) trailer += "t:\r\n";
                        const auto request = chunkedHead() + "1\r\na\r\n0\r\n" + trailer + "\r\n";
                        std::vector<std::future<int>> clients;
                        for (int i = 0; i < 6; ++i) {
                            clients.push_back(std::async(std::launch::async,
                                                         [&] { return sendAndRead(port, request, 0); }));
                        }
                        int status = 431;
                        for (auto& client : clients) {
                            const int got = client.get();
                            EXPECT_EQ(got, 431);
                            if (got != 431) status = got;
                        }
                        return status;
                    },
                    431, "failed to read body"},
        // Neither a chunk line nor the trailer may grow past what a head may be.
        HostileCase{"EndlessChunkExtension",
                    [](std::int64_t port) {
                        return sendAndRead(port, chunkedHead() + "1;ext=", 4 << 20, 'e');
                    },
                    431, "failed to read body"},
        // A head of tiny fields would cost the parser far more than its size.
        HostileCase{"ManyTinyFields",
                    [](std::int64_t port) {
                        std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
                        for (int i = 0; i < 100000; ++i) head += "a:\r\n";
                        return sendAndRead(port, head + "\r\n", 0);
                    },
                    431, ""},
        HostileCase{"LongHeaderName",
                    [](std::int64_t port) {
                        return sendAndRead(port,
                                           "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') +
                                               ": v\r\n\r\n",
                                           0);
                    },
                    431, ""},
        // Heads that never end, more than the budget holds: those it cannot hold are turned
        // away at once, the others wait for the read limit, and ordinary payments are still
        // served, from the reserve that no unfinished head may take.
        HostileCase{"ManyConnectionsEachHoldingAnUnfinished60KBHead",
                    [](std::int64_t port) {
                        UnfinishedHeads crowd(port, headCrowd, 60000);
                        EXPECT_EQ(crowd.opened(), headCrowd);
                        EXPECT_GT(crowd.waiting(), 0) << "the budget holds no head";
                        const std::vector<std::pair<int, int>> refused{
                            {503, crowd.opened() - crowd.waiting()}};
                        EXPECT_EQ(crowd.answers, refused);
                        auto payment = httpRequest(port, "POST", "/", "while heads wait", 5s);
                        EXPECT_TRUE(payment && payment->status == 200 &&
                                    payment->body == "while heads wait");
                        std::printf("unfinished heads: %d wait, %d turned away\n", crowd.waiting(),
                                    crowd.opened() - crowd.waiting());
                        return crowd.answers.size() == 1 ? crowd.answers[0].first : -1;
                    },
                    503, "", roomyLimits(), headCrowd},
        // Reading stops at the read limit, but the answer still goes out.
        HostileCase{"BodyStalledPastTheReadLimit",
                    [](std::int64_t port) {
                        HttpConnection connection(port);
                        connection.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
                        auto response = connection.readResponse(20s);
                        if (!response) return 0;
                        EXPECT_TRUE(connection.waitClosed(5s));
                        return response->status;
                    },
                    500, "failed to read body", roomyLimits({&InProcessLimits::read})}),
    [](const auto& info) { return info.param.name; });

}  // namespace
