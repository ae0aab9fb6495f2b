// The relay handler in this process, with limits of a few hundred milliseconds: workers
// and clients that run into the relay's own bounds.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/checks.hpp"
#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/in_process_relay.hpp"
#include "support/process.hpp"

using namespace testing_support;

namespace {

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

}  // namespace
