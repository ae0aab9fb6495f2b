#pragma once
// What the relay's handler and its exchanges are given: the pool, the limits, and where
// they record, count and log.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/line_rate.hpp"
#include "base/memory_budget.hpp"
#include "http/server_control.hpp"
#include "relay/durations.hpp"
#include "relay/exchange_observer.hpp"
#include "relay/port_pool.hpp"
#include "relay/port_rules.hpp"
#include "relay/port_state.hpp"
#include "relay/worker_habit.hpp"

namespace relay {

class IdempotencyStore;

// Per worker port; made for every port at start-up, so that lookups never insert.
using WorkerHabits = std::unordered_map<std::int64_t, HabitRecord>;

// One record per port, starting from what an earlier process learned.
WorkerHabits initialHabits(const std::vector<std::int64_t>& ports, const PortState* state);

// The relay's own bounds on an exchange.
struct RelayLimits {
    Clock::duration replyWait;  // how long a request waits for its worker's reply
    // Connecting and sending: a worker that has stopped reading must not hold its port
    // for ever.
    Clock::duration sendBound;
    Clock::duration portWait;  // how long a request waits for a free port
};

// The limits for a reply wait of `timeout` seconds.
RelayLimits relayLimits(std::int64_t timeout);

// How often a hold that ends on evidence asks whether its worker is still there.
inline constexpr Clock::duration defaultWorkerCheckInterval = std::chrono::seconds(1);

// How often the lines about a reply port another socket holds may come.
inline constexpr Clock::duration busyReplyPortLinePace = std::chrono::seconds(5);

struct RelaySettings {
    PortPool& ports;
    RelayLimits limits;
    MemoryBudget* budget;  // replies are charged here; none: no limit
    PortState* portState;  // where held ports are recorded; none: nowhere
    EphemeralRange ephemeral;
    // Counts each exchange in flight, drains included: a stopping server waits for them.
    http::ServerControl* control;
    // Told of exchanges, port waits and late replies; none: nobody counts them.
    ExchangeObserver* events = nullptr;
    // What is known of each port's worker: written only by the holder of the port's lease.
    WorkerHabits* habits = nullptr;
    // The kernel's socket table can be read: replies are checked against the worker's
    // socket, and a hold after a time-out lasts while that worker listens.
    bool knowsSockets = false;
    // Paces the lines about this host's shortages (out of descriptors: thousands a
    // second); none: each is logged.
    LineRate* shortageLines = nullptr;
    // Paces the lines about a reply port another socket holds: with no other port free,
    // every request tries it again, and any local user can hold one. Shared by the copies
    // of these settings.
    std::shared_ptr<LineRate> busyReplyPortLines =
        std::make_shared<LineRate>(busyReplyPortLinePace);
    // How often a hold that ends on evidence asks whether its worker is still there.
    Clock::duration workerCheckInterval = defaultWorkerCheckInterval;
    // The user every worker runs as, where the operator named one; otherwise the user seen
    // serving each port before (HabitRecord::lastUid) stands for it.
    std::optional<std::uint32_t> workerUid = std::nullopt;
    // Where keyed payments (Idempotency-Key) are recorded; none: a key is refused.
    IdempotencyStore* idempotency = nullptr;
};

// The longest a request can spend in relayHandler once its body has been read: the wait
// for a port, the send and the reply wait.
Clock::duration longestHandling(const RelayLimits& limits);
// The longest an exchange can keep its port once it has it: the send, the reply wait and
// the drain of a late reply.
Clock::duration longestExchange(const RelayLimits& limits);

}  // namespace relay
