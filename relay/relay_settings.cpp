#include "relay/relay_settings.hpp"

#include <algorithm>

#include "relay/durations.hpp"

namespace relay {
namespace {

// The send bound's floor: however short the reply wait, a large payment to a worker that
// reads slowly must have time to go out, for a send cut off is a payment failed.
constexpr Clock::duration shortestSendBound = std::chrono::seconds(10);

// How long a request that finds every port busy waits for one before it is turned away
// with a 503: no worker has seen it then, so the client may safely send it again.
constexpr Clock::duration portWaitBound = std::chrono::seconds(1);

}  // namespace

WorkerHabits initialHabits(const std::vector<std::int64_t>& ports, const PortState* state) {
    WorkerHabits habits;
    for (const auto p : ports) {
        HabitRecord record;
        if (state) {
            const auto known = state->inheritedHabit(p);
            record.socket = known.socket;
            if (known.closesFirst) record.habit = Habit::closesFirst;
        }
        habits.emplace(p, record);
    }
    return habits;
}

RelayLimits relayLimits(std::int64_t timeout) {
    const auto replyWait = clampedSeconds(timeout);
    // Sending to a worker that has stopped reading must not hold its port for ever, nor
    // cut off a large payment to a slow one sooner than its reply would be waited for.
    return RelayLimits{replyWait, std::max(replyWait, shortestSendBound), portWaitBound};
}

Clock::duration longestHandling(const RelayLimits& limits) {
    return limits.portWait + limits.sendBound + limits.replyWait;
}

Clock::duration longestExchange(const RelayLimits& limits) {
    return limits.sendBound + 2 * limits.replyWait;
}

}  // namespace relay
