#pragma once
// What the relay tells of its exchanges to whoever counts them (the metrics, where they
// are on). The relay holds a pointer to an observer that is null when nobody counts, so
// that it then pays nothing; the composition root joins it to the metrics.
#include <cstdint>

#include "relay/durations.hpp"
#include "relay/idempotency_record.hpp"
#include "relay/outcome.hpp"

namespace relay {

class ExchangeObserver {
public:
    // An exchange with a worker ended; `sinceConnect` is from the connect to now.
    virtual void exchangeEnded(std::int64_t port, Ending ending, Clock::duration sinceConnect) = 0;
    // Once per request, however many ports it waited for.
    virtual void portWaited(Clock::duration wait) = 0;
    virtual void lateReplyEnded(LateReply outcome) = 0;
    virtual void replyUndelivered(Undelivered reason) = 0;
    virtual void replyConnectionRefused(Refusal reason) = 0;
    // A port is held for the drain of a late reply from the first call to the second.
    virtual void drainStarted() = 0;
    virtual void drainEnded() = 0;
    // A request with an Idempotency-Key was answered so.
    virtual void keyedAnswered(KeyedAnswer answer) = 0;

protected:
    ~ExchangeObserver() = default;
};

// A port counts as draining while this lives.
class Draining {
public:
    explicit Draining(ExchangeObserver* observer) : observer_(observer) {
        if (observer_) observer_->drainStarted();
    }
    Draining(const Draining&) = delete;
    Draining& operator=(const Draining&) = delete;
    ~Draining() {
        if (observer_) observer_->drainEnded();
    }

private:
    ExchangeObserver* observer_;
};

}  // namespace relay
