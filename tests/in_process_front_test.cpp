// The HTTP front in this process, with limits of a few hundred milliseconds: clients that
// run into the read limit, and workers that break an exchange off. Every loop is bounded
// in count and time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
constexpr auto waitedOut = 500ms;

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

// The read limit runs from the connection's start, not from its last byte: clients that
// trickle their request are cut off at the limit however often they send.
TEST_F(InProcessFront, SlowClientsAreCutOffWhileOthersAreServed) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    auto limits = roomyLimits();
    // Long enough for dozens of trickles and good requests before the cut, in a
    // sanitizer build too.
    limits.read = 1s;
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

struct InProcessWorkerFault {
    WorkerFault fault;
    InProcessLimits limits;
};
void PrintTo(const InProcessWorkerFault& c, std::ostream* out) { *out << c.fault.name; }

class WorkerFaults : public InProcessFront,
                     public testing::WithParamInterface<InProcessWorkerFault> {};

TEST_P(WorkerFaults, EndAsDocumentedAndLoseNoPort) {
    const auto& c = GetParam();
    expectFaultEndsAsDocumentedAndLosesNoPort(c.fault, [&](const std::vector<std::int64_t>& ports) {
        return std::make_unique<InProcessRelay>(ports, c.limits);
    });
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
        InProcessWorkerFault{workerThatNeverReads(),
                             roomyLimits({&InProcessLimits::sendBound, &InProcessLimits::replyWait})},
        InProcessWorkerFault{WorkerFault{"HugeReply",
                                         [](WorkerCall& call) {
                                             call.readRequest();
                                             call.reply(std::string(8 << 20, 'r'));
                                         },
                                         10, 200, ""},
                             roomyLimits()}),
    [](const auto& info) { return info.param.fault.name; });

}  // namespace
