#pragma once
// At most one line per interval for a kind of event that can come thousands of times a
// second (a host out of descriptors, say): the next line that goes out says how many were
// held back meanwhile. A decision only, on the clock it is given; safe from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace relay {

class LineRate {
public:
    using Clock = std::chrono::steady_clock;
    explicit LineRate(Clock::duration interval) : interval_(interval) {}

    // Whether a line may go out at `now`; if so, how many were held back since the last
    // one that did.
    std::optional<std::uint64_t> admit(Clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (last_ && now - *last_ < interval_) {
            ++held_;
            return std::nullopt;
        }
        last_ = now;
        const auto held = held_;
        held_ = 0;
        return held;
    }

private:
    Clock::duration interval_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    std::uint64_t held_ = 0;
};

}  // namespace relay
