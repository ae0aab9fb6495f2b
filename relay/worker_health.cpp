#include "relay/worker_health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace relay {

using Verdict = WorkerHealth::Verdict;

WorkerHealth::Duration WorkerHealth::nextBackoff(Duration previous, const Backoffs& backoffs) {
    if (previous <= Duration::zero()) return backoffs.first;
    return std::min<Duration>(2 * previous, backoffs.longest);
}

Verdict WorkerHealth::settle(Outcome outcome, TimePoint now) {
    if (std::exchange(earlyProbe_, false) && outcome != Outcome::reply) {
        // Back where it was, until the same time: a worker still down, or not known.
        return Verdict{Verdict::Port::asideAsBefore, asideUntil_.value_or(now)};
    }
    asideUntil_.reset();
    Verdict verdict;
    switch (outcome) {
        case Outcome::none:
            return verdict;
        case Outcome::unusableHere:
            ++hostAsideInARow_;
            return setAside(hostBackoff_, now, verdict);
        case Outcome::reply:
            if (setAsideInARow_ > 0 || hostAsideInARow_ > 0) verdict.change = Verdict::Change::back;
            *this = WorkerHealth{backoffs_};
            return verdict;
        case Outcome::connectFailed:
            break;
        case Outcome::failedAfterConnect:
            // A worker on probation gets no second chance; any other may fail a few times
            // in a row, as any worker may now and then.
            if (setAsideInARow_ > 0) {
                verdict.because = Verdict::Because::probeFailed;
            } else if (++failedInARow_ >= failuresInARow) {
                verdict.because = Verdict::Because::failedInARow;
            } else {
                return verdict;
            }
            break;
    }
    // A reply clears the back-off, so the first set-aside in a row starts from nothing.
    ++setAsideInARow_;
    failedInARow_ = 0;
    return setAside(backoff_, now, verdict);
}

Verdict WorkerHealth::setAside(Duration& backoff, TimePoint now, Verdict verdict) {
    const auto previous = backoff;
    backoff = nextBackoff(previous, backoffs_);
    asideUntil_ = now + backoff;
    verdict.port = Verdict::Port::setAside;
    verdict.until = *asideUntil_;
    // Once per change: a worker that stays down is not logged on every request.
    if (backoff != previous) {
        verdict.change = Verdict::Change::setAside;
        verdict.backoff = backoff;
    }
    return verdict;
}

std::string healthLine(std::int64_t port, const Verdict& verdict, Outcome outcome,
                       std::string_view reason) {
    switch (verdict.change) {
        case Verdict::Change::none:
            return {};
        case Verdict::Change::back:
            return fmt::format("kestrune port {} is back", port);
        case Verdict::Change::setAside:
            break;
    }
    std::string because;
    switch (verdict.because) {
        case Verdict::Because::outcome:
            if (!reason.empty()) {
                because = reason;
            } else {
                because =
                    outcome == Outcome::unusableHere ? "this host cannot use it" : "connect failed";
            }
            break;
        case Verdict::Because::probeFailed:
            because = "failed again after it was set aside";
            break;
        case Verdict::Because::failedInARow:
            because = fmt::format("{} failed exchanges in a row", WorkerHealth::failuresInARow);
            break;
    }
    // The relay's back-offs are whole seconds ("1 seconds"); a shortened one, as tests
    // run with, is said in a fraction of one ("0.2 seconds") rather than rounded to a
    // figure that is not the back-off.
    return fmt::format("kestrune port {} set aside for {} seconds: {}", port,
                       std::chrono::duration<double>(verdict.backoff).count(), because);
}

std::string listenerLine(std::int64_t port, bool listens) {
    if (listens) return fmt::format("kestrune port {} has a listener again: back in the pool", port);
    return fmt::format("kestrune port {} set aside: nothing listens on it", port);
}

}  // namespace relay
