// The HTTP front in this process, with limits of a few hundred milliseconds: workers that
// break an exchange off. Every loop is bounded in count and time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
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

class InProcessFront : public testing::Test {};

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
