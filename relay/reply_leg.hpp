#pragma once
// The reply side of one exchange: its listener on the reply port, the connection the
// reply comes on, and what the exchange has learned of its worker on the way.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/memory_budget.hpp"
#include "http/server_control.hpp"
#include "relay/durations.hpp"
#include "relay/exchange_observer.hpp"
#include "relay/expiry.hpp"
#include "relay/relay_log.hpp"
#include "relay/relay_settings.hpp"
#include "relay/worker_exchange.hpp"
#include "relay/worker_habit.hpp"

namespace relay {

// The reply side of one exchange: where the collector has got to, so that once the reply
// wait has passed the drain carries on from there.
struct ReplyLeg {
    ReplyLeg(const boost::asio::any_io_executor& executor, std::int64_t port, MemoryBudget* budget)
        : ln(executor), rConn(executor), charge(budget), p(port) {}
    ~ReplyLeg() {
        if (arrivals) arrivals->stop();
        if (request) request->end();
    }
    ReplyLeg(const ReplyLeg&) = delete;
    ReplyLeg& operator=(const ReplyLeg&) = delete;
    boost::asio::ip::tcp::acceptor ln;
    boost::asio::ip::tcp::socket rConn;
    std::string rBody;
    MemoryCharge charge;
    std::int64_t p;
    // The request whose payment this is, named by the lines about it; none for a hold
    // taken over from an earlier process.
    RequestIdCopy requestId;
    bool accepted = false;
    bool complete = false;
    // Counts the reply connection in as work in flight from its accept to the end of its
    // read, where set (by a hold that a stop does not wait for).
    std::function<http::ServerControl::InFlight()> countWhileReading;
    http::ServerControl::InFlight reading;
    // Once the reply can reach nobody it is only counted, not kept.
    bool keep = true;
    std::size_t discarded = 0;
    // Why the reply is read on and dropped rather than kept: it grew past what the memory
    // budget could give it (Error::bodyTooLarge, or Error::budgetExhausted while others
    // hold the budget). None while it is kept, or dropped because it reaches nobody.
    boost::system::error_code overBudget;
    // The payment's connection, watched for the worker's receipt; none before the send,
    // after a send that broke, and in a drain taken over from an earlier process.
    std::shared_ptr<RequestEnd> request;
    // What a reply connection must show; its refusals are logged once per exchange each.
    ReplyGate gate;
    // Accepting on `ln` from before the payment goes out, until the exchange ends.
    std::shared_ptr<ReplyArrivals> arrivals;
    std::array<bool, refusalKinds> refusalLogged{};
    bool turnedAwayBeforeReceipt = false;
    bool turnedAwayAfterClose = false;
    // The owner of the taken reply connection's far end, when the kernel still knew it.
    std::optional<std::uint32_t> replyOwner;
    bool replyBeforeReceipt = false;
    // The socket that listened on p when the payment went out: 0 when not known.
    std::uint64_t workerSocket = 0;
    // Its owner: the user who made it, which is the worker's own user unless something
    // made it for the worker (a service manager, a parent that drops its privileges).
    std::optional<std::uint32_t> listenerUid;
    // Its habit is still to be learned from this exchange.
    bool learning = false;
};

// Accepts the worker's reply connection and reads the reply to its end, picking up
// where an earlier, interrupted call left off, unless `expiry` comes first
// (Error::boundPassed). Logs its own failures, a kernel's time-out on the reply
// connection (timed_out) among them; the bound passing is not one.
boost::asio::awaitable<boost::system::error_code> collectReply(ReplyLeg& leg, Expiry& expiry);

// overBudget: the whole reply came, and was dropped, since the memory budget could not
// hold it (leg.overBudget says why, leg.discarded its size).
enum class Collected { reply, overBudget, failed, boundPassed };

// Waits for the reply for at most `bound`: every wait of the collector is bound by this
// one expiry, so the outcome is decided once, here. A reply whose last read completed
// before the bound cut it short is a reply, however close to the bound.
boost::asio::awaitable<Collected> awaitReply(ReplyLeg& leg, Clock::duration bound);

// Logs the first refusal of each kind in an exchange, and tells `events` of every one.
void refuseReplies(ReplyLeg& leg, ExchangeObserver* events);

// The worker listening on p now: its socket and owner, when the kernel's table says.
void identifyWorker(ReplyLeg& leg, const RelaySettings& settings);

// Whom a reply must come from: the workers' user where the operator named one, else the
// owner of the socket listening on p, else (nothing listens now) the owner last seen there.
std::optional<std::uint32_t> replyUserOf(const ReplyLeg& leg, const RelaySettings& settings,
                                         const HabitRecord* habit);

// Whether a listener owned by `listenerUid` may be a worker of `expected`'s: root's may be
// (it makes listeners for workers of other users), another user's may not.
bool mayBeTheWorkers(std::uint32_t listenerUid, std::uint32_t expected);

// Whether the worker that took this exchange's payment is provably gone: nothing listens
// on p any more, or another socket does. Not knowing is not proof.
bool workerGone(const ReplyLeg& leg);

// Learns from this exchange how its worker ends a payment's connection, and says so when
// that changes what is turned away.
void learnHabit(ReplyLeg& leg, const RelaySettings& settings, bool replied);

}  // namespace relay
