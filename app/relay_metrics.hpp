#pragma once
// Joins the relay's exchanges to the metrics: the relay tells what happened in its own
// vocabulary, and this counts it under the labels the relay's tables give. The relay and
// the operators' code know nothing of each other; only the composition root joins them.
#include "ops/metrics.hpp"
#include "relay/exchange_observer.hpp"

namespace relay {

// The labels of the counters the relay feeds, from the relay's own tables.
ops::ExchangeLabels relayMetricLabels();

class RelayMetrics final : public ExchangeObserver {
public:
    explicit RelayMetrics(ops::Metrics& metrics) : metrics_(metrics) {}

    void exchangeEnded(std::int64_t port, Ending ending, Clock::duration sinceConnect) override;
    void portWaited(Clock::duration wait) override { metrics_.portWaited(wait); }
    void lateReplyEnded(LateReply outcome) override { metrics_.lateReplyEnded(indexOf(outcome)); }
    void replyUndelivered(Undelivered reason) override;
    void replyConnectionRefused(Refusal reason) override {
        metrics_.replyConnectionRefused(indexOf(reason));
    }
    void drainStarted() override { metrics_.drainStarted(); }
    void drainEnded() override { metrics_.drainEnded(); }
    void keyedAnswered(KeyedAnswer answer) override {
        metrics_.idempotencyAnswered(static_cast<std::size_t>(answer));
    }

private:
    ops::Metrics& metrics_;
};

}  // namespace relay
