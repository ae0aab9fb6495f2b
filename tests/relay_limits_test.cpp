// The relay's bounds on an exchange, as the command line's reply wait sets them: the
// cases that run into them wait out short ones in process, so the binary's own figures
// are checked here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "relay/relay_handler.hpp"

namespace {

using namespace std::chrono_literals;

struct LimitsCase {
    std::int64_t timeout;  // -timeout, in seconds
    std::chrono::seconds replyWait, sendBound;
};

// Sending to a worker that has stopped reading is given up on after 10 s whatever the
// reply wait, and never before a longer reply wait: a large payment to a slow worker is
// not cut off sooner than its reply would be waited for. A port is waited for a second.
TEST(RelayLimits, TheSendBoundIsTenSecondsOrTheReplyWaitIfLonger) {
    for (const auto& c : {LimitsCase{1, 1s, 10s}, LimitsCase{2, 2s, 10s}, LimitsCase{10, 10s, 10s},
                          LimitsCase{30, 30s, 30s}}) {
        const auto limits = relay::relayLimits(c.timeout);
        EXPECT_EQ(limits.replyWait, c.replyWait) << c.timeout;
        EXPECT_EQ(limits.sendBound, c.sendBound) << c.timeout;
        EXPECT_EQ(limits.portWait, 1s) << c.timeout;
    }
}

}  // namespace
