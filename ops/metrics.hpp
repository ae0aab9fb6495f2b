#pragma once
// What the relay tells Prometheus: counters and histograms that the request path feeds,
// and gauges read at the moment of each scrape. The request path holds a pointer to
// Metrics that is null when the metrics listener is off, so that it then pays nothing.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/memory_budget.hpp"

namespace relay::ops {

using Clock = std::chrono::steady_clock;

// Why a reply that reached the relay did not reach its client: its request had ended
// before it came, its response was cut off, the request was a HEAD, whose response
// carries no body, or the memory budget could not hold it (read to its end and dropped).
enum class Undelivered { requestEnded, cutOff, headRequest, overBudget };

// The labels of the counters that the relay's exchanges feed, as the relay names its
// outcomes: each list is indexed by the number the relay counts with, and an empty label
// is not counted. The counters are made for them at construction, so that counting is an
// index, with no lookup and no lock.
struct ExchangeLabels {
    std::vector<std::string_view> exchangeOutcomes;  // the outcome of an exchange
    std::vector<std::string_view> lateReplies;       // how the drain of a late reply ended
    std::vector<std::string_view> refusedReplies;    // why a reply connection was refused
    std::vector<std::string_view> idempotencyAnswers;  // how a keyed request was answered
};

// What the store of keyed payments holds, read at one instant.
struct IdempotencyFigures {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lateRepliesStored = 0;
};

// Where the worker ports stand, read at one instant: free, leased and set aside add up to
// the number of ports. The composition root fills it from the pool.
struct PortCounts {
    std::size_t free = 0;
    std::size_t leased = 0;  // taken by a request or a drain
    std::size_t setAside = 0;
    std::size_t waiters = 0;  // requests waiting for a port
    // Of the leased ones, those that nothing listened on when last looked at: their
    // payments end in failures, and the ports are set aside as they come back.
    std::size_t leasedWithoutListener = 0;
};

// What a scrape reads as it is made.
struct LiveSources {
    std::function<PortCounts()> ports;
    std::function<std::size_t()> clientConnections;
    const MemoryBudget* budget = nullptr;
    // None: the relay keeps no store of keyed payments.
    std::function<IdempotencyFigures()> idempotency;
};

// Where the ports stand, as the gauge shows them: a port held for a drain counts as
// draining, not busy, and the four always add up to the number of ports.
struct PortStates {
    std::size_t free = 0;
    std::size_t busy = 0;
    std::size_t draining = 0;
    std::size_t setAside = 0;
};
PortStates portStates(const PortCounts& counts, std::size_t draining);

class Metrics {
public:
    Metrics(const std::vector<std::int64_t>& workerPorts, const std::string& version,
            LiveSources sources, const ExchangeLabels& labels);
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    void responseWritten(int status);
    // From the request head to the response written.
    void requestEnded(Clock::duration sinceHead);
    void portWaited(Clock::duration wait);
    // By the index of `labels.exchangeOutcomes`; one with no label is not counted.
    void exchangeEnded(std::int64_t port, std::size_t outcome);
    // From the connect to the whole reply.
    void replyExchangeTook(Clock::duration duration);
    void lateReplyEnded(std::size_t outcome);  // by the index of `labels.lateReplies`
    void replyUndelivered(Undelivered reason);
    void clientConnected();
    void replyConnectionRefused(std::size_t reason);  // by the index of `labels.refusedReplies`
    void idempotencyAnswered(std::size_t answer);  // by the index of `labels.idempotencyAnswers`

    // A TLS handshake on the HTTP port failed, by a reason of a small fixed set.
    void tlsHandshakeFailed(std::string_view reason);
    // When the certificate a TLS listener ("http", "operators") serves expires.
    void certificateExpires(std::string_view listener, double unixSeconds);

    // A port held for the drain of a late reply counts as draining from the first call
    // to the second.
    void drainStarted() { draining_.fetch_add(1, std::memory_order_relaxed); }
    void drainEnded() { draining_.fetch_sub(1, std::memory_order_relaxed); }

    // Ports held for the drain of a late reply now.
    std::size_t draining() const { return draining_.load(std::memory_order_relaxed); }

    // Every metric in the Prometheus text format, version 0.0.4.
    std::string scrape() const;

private:
    // One per label given, null for an empty one; made at construction, only read after.
    using Counters = std::vector<prometheus::Counter*>;

    std::shared_ptr<prometheus::Registry> registry_;
    LiveSources sources_;
    prometheus::Family<prometheus::Counter>& responses_;
    // One slot per status code, filled on its first use: the family's own lookup takes a
    // lock and a hash on every call.
    std::array<std::atomic<prometheus::Counter*>, 600> responseByCode_{};
    prometheus::Histogram& requestDuration_;
    prometheus::Histogram& portWait_;
    prometheus::Histogram& exchangeDuration_;
    // Filled for every worker port at start-up and only read afterwards.
    std::unordered_map<std::int64_t, Counters> exchanges_;
    Counters lateReplies_;
    std::array<prometheus::Counter*, 4> undelivered_{};
    Counters refusedReplies_;
    Counters idempotencyAnswers_;
    prometheus::Counter& clientConnectionsTotal_;
    prometheus::Family<prometheus::Counter>& tlsHandshakeFailures_;
    prometheus::Family<prometheus::Gauge>& certificateExpiry_;
    std::atomic<std::size_t> draining_{0};
    double startTime_ = 0;
};

}  // namespace relay::ops
