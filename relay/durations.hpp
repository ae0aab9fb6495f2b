#pragma once
// Waits given in seconds from outside (the command line, a state file), held to what a
// clock can carry.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace relay {

// Far beyond any real wait, and small enough that a time point a few of them ahead never
// overflows.
inline constexpr std::chrono::steady_clock::duration longestWait = std::chrono::hours(24 * 365 * 10);

// The longest a worker can still answer once an exchange began: its send bound and two
// reply waits, each at most longestWait.
inline constexpr std::chrono::steady_clock::duration longestHold = 3 * longestWait;

inline std::chrono::steady_clock::duration clampedSeconds(std::int64_t count) {
    constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(longestWait).count();
    return std::chrono::seconds(std::clamp<std::int64_t>(count, 0, most));
}

}  // namespace relay
