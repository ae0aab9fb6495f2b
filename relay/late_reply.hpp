#pragma once
// The drains that keep a port out of the pool while a reply to a payment it was given may
// still come: after an exchange that gave up on its reply, and for the holds an earlier
// process left.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>

#include "http/server_control.hpp"
#include "relay/durations.hpp"
#include "relay/exchange_observer.hpp"
#include "relay/port_state.hpp"
#include "relay/relay_settings.hpp"
#include "relay/reply_leg.hpp"
#include "relay/late_reply_sink.hpp"

namespace relay {

// What a drain needs beyond its reply leg.
struct DrainContext {
    ExchangeObserver* events = nullptr;
    PortHold* hold = nullptr;
    // What a stop waits for: let go once the hold only ends on evidence, since the record
    // keeps the port from the next process anyway.
    http::ServerControl::InFlight* inFlight = nullptr;
    // After the timed drain, hold on while the worker that took the payment listens.
    bool onEvidence = false;
    // Told when the drain ends with no late reply; may be empty.
    std::function<void()> noLateReply;
    // How often a hold on evidence asks whether its worker is still there.
    Clock::duration workerCheckInterval = defaultWorkerCheckInterval;
    // Where a hold on evidence counts a late reply while it reads one: a stop is not held
    // up by the hold, but does not end in the middle of a reply it has begun to take in.
    http::ServerControl* control = nullptr;
    // How long a hold on evidence still waits for the reply once its worker's listener is
    // gone (its process may live on and answer).
    Clock::duration goneGrace{};
    // Where a late reply of a keyed payment goes (its Idempotency-Key's record), so that a
    // retry gets it; empty: it is discarded. Held within the memory budget as a reply is.
    LateReplySink lateReply;
};

// Whether a late reply may be kept for its payment's Idempotency-Key, and replayed: only
// when the kernel named its sender (`sender`: the reply connection's far end, while it was
// still open) as the workers' user. A late reply is judged by no receipt, and a sender
// that closed before it was looked up could be anyone.
bool lateReplyKeptForItsKey(std::optional<std::uint32_t> sender,
                            std::optional<std::uint32_t> workersUser);

// A worker serves one request at a time, so the reply to an exchange the relay has given
// up on may still come, and would come to whichever exchange holds the port next: it
// would be taken for that exchange's reply. So the port stays out of the pool until the
// late reply has been read and discarded, or `bound` has passed; and, where the kernel
// can say which worker took the payment, on past `bound` for as long as that worker
// listens. An empty connection, or one from another user, ends no hold.
boost::asio::awaitable<void> drainLateReply(ReplyLeg& leg, Clock::duration bound,
                                           DrainContext context);

// For each port that an earlier process's exchange may still get a reply on: takes it out
// of the pool and listens on its reply port until that hold has passed, discarding what
// comes, then gives it back. Runs on `executor`; counted among the exchanges in flight.
void drainInheritedHolds(const boost::asio::any_io_executor& executor,
                         const RelaySettings& settings);

}  // namespace relay
