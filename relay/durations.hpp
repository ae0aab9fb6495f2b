#pragma once
// The relay's clock, and waits given in seconds from outside (the command line, a state
// file), held to what that clock can carry.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace relay {

// Every wait and hold of the relay is on this clock: a change of the wall clock moves
// none of them.
using Clock = std::chrono::steady_clock;

// Far beyond any real wait, and small enough that a time point a few of them ahead never
// overflows.
inline constexpr Clock::duration longestWait = std::chrono::hours(24 * 365 * 10);

// The longest a worker can still answer once an exchange began: its send bound and two
// reply waits, each at most longestWait.
inline constexpr Clock::duration longestHold = 3 * longestWait;

inline Clock::duration clampedSeconds(std::int64_t count) {
    constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(longestWait).count();
    return std::chrono::seconds(std::clamp<std::int64_t>(count, 0, most));
}

// Whole seconds, rounded up, as the log lines give a wait.
inline long long wholeSeconds(Clock::duration d) {
    return std::chrono::ceil<std::chrono::seconds>(d).count();
}

}  // namespace relay
