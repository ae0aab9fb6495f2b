// The relay handler in this process, with limits of a few hundred milliseconds: workers
// and clients that run into the relay's own bounds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/in_process_relay.hpp"
#include "support/process.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// Short enough that a case waits it out in half a second, and still a hundred times what
// a prompt worker here takes to answer, under ThreadSanitizer too: where a case waits out
// the reply wait and also needs other replies to make it, this one wait does both.
constexpr auto shortReplyWait = 500ms;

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
    const auto replyAfter = limits.read + limits.write + 500ms;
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

struct FailureCase {
    std::string name;
    FakeWorker::Behaviour behaviour;  // null: no worker at all
    bool holdReplyPort;
    std::string logLine;
    // Whether the worker may hold the request: the port then stays out of the pool until
    // a late reply is drained or the drain bound has passed.
    bool drains;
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
    InProcessRelay relay({p}, shortReplyWaitLimits());
    for (int i = 1; i <= 2; ++i) {
        auto response = httpRequest(relay.httpPort(), "POST", "/", "payment");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 500);
        EXPECT_EQ(response->body, "");
        if (c.drains) {
            ASSERT_TRUE(waitForLines(relay, "no late reply from kestrune port", i));
        }
    }
    EXPECT_EQ(countLines(relay.log(), "no late reply from kestrune port"), c.drains ? 2 : 0);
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
    InProcessRelay, WorkerFailures,
    testing::Values(
        FailureCase{"NoWorker", nullptr, false, "failed to connect to kestrune", false},
        FailureCase{"ReplyPortTaken", FakeWorker::echo, true, "could not open response listener",
                    false},
        FailureCase{"ReplyOnTheRequestConnection",
                    [](WorkerCall& call) {
                        call.readRequest();
                        sendAll(call.requestFd, "reply in the wrong place");
                    },
                    false, "kestrune failed to return to us in 1 seconds", true},
        FailureCase{"ResetReply",
                    [](WorkerCall& call) {
                        call.readRequest();
                        const int fd = call.connectBack();
                        sendAll(fd, "partial");
                        linger reset{1, 0};
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        close(fd);
                    },
                    false, "could not read response body", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
