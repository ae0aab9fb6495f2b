#include "http/server_control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace relay::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs settled() on a loop thread of its own, as the stop does.
class SettledWait {
public:
    SettledWait(ServerControl& control, Clock::time_point until)
        : result_(boost::asio::co_spawn(loop_, control.settled(until), boost::asio::use_future)),
          thread_([this] { loop_.run(); }) {}
    ~SettledWait() { thread_.join(); }
    // Whether it ended within `bound`, and with what.
    std::optional<bool> resultWithin(Clock::duration bound) {
        if (result_.wait_for(bound) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

private:
    boost::asio::io_context loop_;
    std::future<bool> result_;
    std::thread thread_;
};

// A stop that waits for what is in flight ends as soon as the last of it ends, whichever
// thread ends it, not at its bound.
TEST(ServerControl, SettledWakesWhenTheLastInFlightEnds) {
    ServerControl control;
    std::optional<ServerControl::InFlight> connection = control.connectionOpened();
    std::optional<ServerControl::InFlight> work = control.workStarted();
    EXPECT_EQ(control.connections(), 1u);
    EXPECT_EQ(control.workInFlight(), 1u);
    control.beginStop();
    SettledWait wait(control, Clock::now() + 60s);
    EXPECT_FALSE(wait.resultWithin(100ms));
    std::thread([&] { connection.reset(); }).join();
    EXPECT_FALSE(wait.resultWithin(100ms));  // the work still runs
    std::thread([&] { work.reset(); }).join();
    EXPECT_EQ(wait.resultWithin(10s), std::optional<bool>(true));
    EXPECT_EQ(control.workInFlight(), 0u);
}

TEST(ServerControl, SettledGivesUpAtItsBound) {
    ServerControl control;
    const auto work = control.workStarted();
    control.beginStop();
    SettledWait wait(control, Clock::now() + 200ms);
    EXPECT_EQ(wait.resultWithin(10s), std::optional<bool>(false));
}

// What a stop closes is closed once, and something registered after the stop began (a
// server that was still starting) is closed at once.
TEST(ServerControl, StopActionsRunOnceAndLateOnesAtOnce) {
    ServerControl control;
    int early = 0;
    int late = 0;
    control.onStop([&] { ++early; });
    EXPECT_FALSE(control.stopping());
    control.beginStop();
    control.beginStop();
    EXPECT_TRUE(control.stopping());
    EXPECT_EQ(early, 1);
    control.onStop([&] { ++late; });
    EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace relay::http
