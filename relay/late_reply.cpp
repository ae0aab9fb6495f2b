#include "relay/late_reply.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "relay/idempotency_store.hpp"
#include "relay/relay_log.hpp"
#include "relay/worker_exchange.hpp"

namespace asio = boost::asio;

namespace relay {
namespace {

// Between a failure on the reply port and the next try: long enough that a failure that
// repeats at once (no descriptor to accept with) does not spin, short against any reply
// wait.
constexpr Clock::duration failurePause = std::chrono::milliseconds(50);

}  // namespace

bool lateReplyKeptForItsKey(std::optional<std::uint32_t> sender,
                            std::optional<std::uint32_t> workersUser) {
    return sender && workersUser && *sender == *workersUser;
}

asio::awaitable<void> drainLateReply(ReplyLeg& leg, Clock::duration bound, DrainContext context) {
    const Draining draining(context.events);
    const auto lateReplyEnded = [events = context.events](LateReply outcome) {
        if (events) events->lateReplyEnded(outcome);
    };
    const bool onEvidence = context.onEvidence && leg.workerSocket != 0;
    const auto until = Clock::now() + bound;
    // A hold taken over past its time goes on as it was, on evidence alone.
    bool evidencePhase = onEvidence && bound <= Clock::duration::zero();
    bool emptyLogged = false;
    // When the worker's listener was first seen gone, or another socket listening instead.
    std::optional<Clock::time_point> goneSince;
    // A hold on evidence lets a stop go (the record keeps the port from the next
    // process); a late reply it is reading does not, so that the stop never ends in the
    // middle of one, unlogged, with the record still saying it is owed.
    const auto onEvidenceOnly = [&] {
        if (context.inFlight) *context.inFlight = {};
        if (!context.control) return;
        leg.countWhileReading = [control = context.control] { return control->workStarted(); };
        if (leg.accepted) leg.reading = leg.countWhileReading();
    };
    if (evidencePhase) onEvidenceOnly();
    // A keyed payment's reply is kept for its retry; any other reaches no one.
    const bool keep = static_cast<bool>(context.lateReply) && leg.keep;
    if (!keep) {
        leg.keep = false;
        leg.discarded += leg.rBody.size();
        std::string().swap(leg.rBody);
        leg.charge.release();
    }
    for (;;) {
        auto wait = evidencePhase ? context.workerCheckInterval : until - Clock::now();
        if (goneSince) wait = std::min(wait, *goneSince + context.goneGrace - Clock::now());
        switch (co_await awaitReply(leg, wait)) {
            case Collected::reply:
            case Collected::overBudget:  // dropped all the same
                // Anyone could make an empty connection: it is no evidence of a reply.
                if (leg.discarded + leg.rBody.size() == 0) {
                    if (!std::exchange(emptyLogged, true)) {
                        logAbout(leg.requestId,
                                 "ignored an empty connection to port {}: kestrune port {} still "
                                 "owes a reply",
                                 leg.p + 1, leg.p);
                    }
                    leg.accepted = leg.complete = false;
                    leg.reading = {};
                    leg.replyOwner.reset();
                    break;
                }
                // Kept for a retry only when the kernel said the connection was the
                // worker's user's: a late reply is judged by no receipt, and a sender that
                // closed before it was looked up could be anyone. What is replayed must be
                // the worker's.
                if (keep && leg.keep &&
                    !lateReplyKeptForItsKey(leg.replyOwner, leg.gate.workerUid)) {
                    logAbout(leg.requestId,
                             "discarded a late reply of {} bytes from kestrune port {}: its "
                             "sender could not be told for the worker's user, so it is not kept "
                             "for its Idempotency-Key",
                             leg.rBody.size(), leg.p);
                    lateReplyEnded(LateReply::discarded);
                    co_return;
                }
                if (keep && leg.keep) {
                    // The store logs it once it is written, or that it could not be, and
                    // counts it as stored: it is no discarded reply.
                    context.lateReply(std::exchange(leg.rBody, {}), leg.requestId);
                    leg.charge.release();
                    co_return;
                }
                logAbout(leg.requestId, "discarded a late reply of {} bytes from kestrune port {}",
                         leg.discarded, leg.p);
                lateReplyEnded(LateReply::discarded);
                co_return;
            case Collected::boundPassed:
                if (evidencePhase) {
                    if (!workerGone(leg)) break;
                    // Its listener's end is not the end of its process: a worker stopping
                    // gracefully closes its listener first and answers what it holds, and
                    // a worker may listen afresh while it still owes this reply. So the
                    // reply is waited for a grace more, from the moment the listener was
                    // first seen gone.
                    const auto now = Clock::now();
                    if (!goneSince) {
                        goneSince = now;
                        logAbout(leg.requestId,
                                 "kestrune port {}: the worker that took its payment no longer "
                                 "listens; its reply is waited for {} seconds more",
                                 leg.p, wholeSeconds(context.goneGrace));
                        if (context.hold) context.hold->until(now + context.goneGrace);
                    }
                    if (now - *goneSince < context.goneGrace) break;
                    logAbout(leg.requestId,
                             "kestrune port {}: the worker that took its payment is gone; "
                             "releasing it",
                             leg.p);
                    lateReplyEnded(LateReply::notReceived);
                    co_return;
                }
                if (onEvidence && !workerGone(leg)) {
                    // Whatever the worker is doing (paused, swapping, stuck), its reply may
                    // still come, and only to this port.
                    evidencePhase = true;
                    logAbout(leg.requestId,
                             "kestrune port {} has not answered a payment it took: kept out of the "
                             "pool until it does, or until its worker is gone",
                             leg.p);
                    if (context.hold) context.hold->whileListening();
                    onEvidenceOnly();
                    break;
                }
                if (leg.accepted) {
                    logLine("could not read response body", leg.requestId);
                } else {
                    logAbout(leg.requestId,
                             "no late reply from kestrune port {} within {} seconds; releasing it",
                             leg.p, wholeSeconds(bound));
                    if (context.noLateReply) context.noLateReply();
                }
                lateReplyEnded(LateReply::notReceived);
                co_return;
            case Collected::failed: {
                // Whatever broke (a reply connection reset, no descriptor to accept
                // with), the reply may still come: keep listening until the bound,
                // pausing so that a failure that repeats at once does not spin.
                asio::steady_timer pause(co_await asio::this_coro::executor, failurePause);
                if (!evidencePhase) pause.expires_at(std::min(until, Clock::now() + failurePause));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                if (!evidencePhase && Clock::now() >= until) {
                    if (onEvidence && !workerGone(leg)) {
                        evidencePhase = true;
                        if (context.hold) context.hold->whileListening();
                        onEvidenceOnly();
                        break;
                    }
                    lateReplyEnded(LateReply::notReceived);
                    co_return;
                }
                break;
            }
        }
    }
}

namespace {

// Keeps a port that an earlier process left held out of the pool until its hold passes,
// taking whatever reply comes meanwhile for a late one; a hold that lasts while its
// worker listens lasts as long here.
asio::awaitable<void> drainInherited(PortLease lease, PortState::Inherited inherited,
                                     RelaySettings settings) {
    // Not waited for by a stop: the hold is in its record, which the next process reads.
    http::ServerControl::InFlight inFlight;
    const auto p = lease.port();
    PortHold hold(settings.portState, p);
    const auto executor = co_await asio::this_coro::executor;
    ReplyLeg leg(executor, p, settings.budget);
    // The reply must come from the worker that took the payment, if it still listens.
    identifyWorker(leg, settings);
    HabitRecord* habit = nullptr;
    if (settings.habits) {
        const auto found = settings.habits->find(p);
        if (found != settings.habits->end()) habit = &found->second;
    }
    leg.gate.workerUid = replyUserOf(leg, settings, habit);
    bool onEvidence = inherited.whileListening && settings.knowsSockets;
    auto bound = std::max<Clock::duration>(inherited.until - Clock::now(), {});
    if (settings.knowsSockets && inherited.workerSocket != 0 &&
        leg.workerSocket != inherited.workerSocket) {
        // Its listener is gone, but perhaps not its process (see drainLateReply), and a
        // worker listening there now is another, whose receipts tell nothing of the earlier
        // one's late reply: that reply is waited for a reply wait yet, on time alone.
        onEvidence = false;
        bound = std::max<Clock::duration>(bound, settings.limits.replyWait);
        leg.workerSocket = inherited.workerSocket;
        hold.until(Clock::now() + bound);
        logf("kestrune port {}: the worker that took an earlier process's payment no longer "
             "listens; kept out of the pool for {} seconds more",
             p, wholeSeconds(bound));
    } else if (onEvidence) {
        logf("kestrune port {} may still answer an exchange of an earlier process: kept out of "
             "the pool until its reply comes, or until its worker is gone",
             p);
    } else {
        leg.workerSocket = inherited.workerSocket;
        logf("kestrune port {} may still answer an exchange of an earlier process: kept out of "
             "the pool for {} seconds",
             p, wholeSeconds(bound));
    }
    refuseReplies(leg, settings.events);
    if (const auto ec = openReplyListener(leg.ln, p)) {
        // No reply can reach this process, but one may still be on its way to the port.
        logf("could not open response listener on port {}: {}", p + 1, lowerFirst(ec.message()));
        const Draining draining(settings.events);
        asio::steady_timer rest(executor, inherited.until);
        co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    leg.arrivals = std::make_shared<ReplyArrivals>(executor);
    leg.arrivals->start(leg.ln, leg.gate);
    DrainContext context{settings.events, &hold, &inFlight, onEvidence, {},
                         settings.workerCheckInterval, settings.control,
                         settings.limits.replyWait, {}};
    if (settings.idempotency && inherited.paymentTag != 0) {
        // A keyed payment of the process that ended: no longer in flight, and its late
        // reply, should it come, is its key's.
        settings.idempotency->orphaned(p, inherited.paymentTag);
        context.lateReply = [store = settings.idempotency, p, tag = inherited.paymentTag](
                                std::string reply, std::string_view requestId) {
            store->lateReply(p, tag, std::move(reply), std::string(requestId));
        };
    }
    co_await drainLateReply(leg, bound, std::move(context));
}

}  // namespace

void drainInheritedHolds(const asio::any_io_executor& executor, const RelaySettings& settings) {
    if (!settings.portState) return;
    // Free or set aside alike: a port that nothing listens on at start-up is set aside by
    // then, and its worker may listen again, or still answer, while the hold stands.
    auto ports = settings.ports.snapshot();
    const auto aside = settings.ports.setAside();
    ports.insert(ports.end(), aside.begin(), aside.end());
    for (const auto p : ports) {
        const auto inherited = settings.portState->inheritedHold(p);
        if (!inherited) continue;
        asio::co_spawn(executor, drainInherited(settings.ports.withdraw(p), *inherited, settings),
                       asio::detached);
    }
}

}  // namespace relay
