#include "relay/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.hpp"
#include "relay/late_reply.hpp"
#include "relay/relay_log.hpp"
#include "relay/reply_leg.hpp"
#include "relay/worker_exchange.hpp"

namespace asio = boost::asio;

namespace relay {
namespace {

// Room for a typical reply, set aside before the payment goes out.
constexpr std::size_t replyAllowance = 64 * 1024;

// Counts an exchange in flight for as long as it lives: a stop waits for them.
http::ServerControl::InFlight exchangeInFlight(const RelaySettings& settings) {
    return settings.control ? settings.control->workStarted() : http::ServerControl::InFlight{};
}

// The steps of one exchange, for every outcome: when the handler is answered, and what
// is left to drain before the port can go back. `hold` records, before each step that
// may leave a reply to come, until when it may come.
asio::awaitable<void> exchangeSteps(ReplyLeg& leg, PortHold& hold, PortLease& lease,
                                    http::Body body, ResponseHeaderCh& responseHeaderCh,
                                    const RelaySettings& settings,
                                    http::ServerControl::InFlight& inFlight,
                                    const LateReplySink& lateReply) {
    const auto executor = co_await asio::this_coro::executor;
    const auto p = leg.p;
    const auto& limits = settings.limits;
    const auto replyWait = limits.replyWait;
    auto* const events = settings.events;
    Clock::time_point connectStart;
    const auto reportOf = [&](Ending ending) {
        return Report::ended(ending, connectStart != Clock::time_point{}
                                         ? Clock::now() - connectStart
                                         : Clock::duration{});
    };
    const auto answer = [&](Ending ending) { responseHeaderCh.offer(reportOf(ending)); };
    const auto exchangeEnded = [&](Ending ending) {
        if (events) events->exchangeEnded(p, ending, Clock::now() - connectStart);
    };
    // Once a connection was made the worker may hold the payment, whole or in part:
    // whatever then went wrong, the client is answered at once and the port is held for
    // a reply wait. Counted against the worker unless the fault was this host's.
    const auto failedAfterConnect = [&](Ending ending, bool workersFault = true) {
        if (workersFault) {
            lease.setOutcome(Outcome::failedAfterConnect);
            exchangeEnded(ending);
        } else {
            lease.setOutcome(Outcome::none);
        }
        answer(ending);
        hold.until(Clock::now() + replyWait);
    };
    const auto drain = [&](bool onEvidence) {
        return drainLateReply(leg, replyWait,
                              DrainContext{events, &hold, &inFlight, onEvidence, {},
                                           settings.workerCheckInterval, settings.control,
                                           replyWait, lateReply});
    };

    // Another process holds the worker port or its reply port: nothing was sent, so the
    // port is set aside (before the handler looks for another, so that it is not drawn
    // again) and the request may go to another worker, or be answered 503.
    const auto heldByAnother = [&](std::string reason) {
        lease.setOutcome(Outcome::unusableHere, std::move(reason));
        hold.settle();
        lease.release();
        auto report = reportOf(Ending::listenerFailed);
        report.unsent = std::move(body);
        report.hostFault = true;
        responseHeaderCh.offer(std::move(report));
    };
    HabitRecord* habit = nullptr;
    if (settings.habits) {
        const auto found = settings.habits->find(p);
        if (found != settings.habits->end()) habit = &found->second;
    }
    // The worker listening on p: the owner a reply must come from, and the socket whose
    // end, after a time-out, ends the hold. Asked before anything is opened, so that a
    // port another user has taken over (its worker died, and someone else bound it) is
    // never sent a payment.
    identifyWorker(leg, settings);
    const auto expected = settings.workerUid ? settings.workerUid
                                             : (habit ? habit->lastUid : std::nullopt);
    if (leg.listenerUid && expected && !mayBeTheWorkers(*leg.listenerUid, *expected)) {
        co_return heldByAnother(
            fmt::format("it is listened on by uid {}, and its worker runs as uid {}",
                        *leg.listenerUid, *expected));
    }
    if (habit && leg.listenerUid) habit->lastUid = leg.listenerUid;
    leg.gate.workerUid = replyUserOf(leg, settings, habit);

    if (auto ec = openReplyListener(leg.ln, p)) {
        if (isLocalShortage(ec)) {
            // Nothing has gone out, and any other port would fare the same: the request
            // is turned away before its payment, and the port goes back as it was.
            logShortage(settings.shortageLines,
                        fmt::format("resources are exhausted: no descriptor for the reply "
                                    "listener of kestrune port {}: {}",
                                    p, lowerFirst(ec.message())),
                        leg.requestId);
            co_return answer(Ending::hostExhausted);
        }
        logShortage(settings.busyReplyPortLines.get(),
                    fmt::format("could not open response listener on port {}: {}", p + 1,
                                lowerFirst(ec.message())),
                    leg.requestId);
        co_return heldByAnother(
            ec == asio::error::address_in_use
                ? fmt::format("reply port {} is in use by another process", p + 1)
                : fmt::format("reply port {}: {}", p + 1, lowerFirst(ec.message())));
    }
    // Room for a typical reply is set aside before the payment goes out: once the worker
    // has it, its reply must not be lost for want of memory.
    if (leg.charge.grow(std::min(replyAllowance, leg.charge.limit())) != MemoryCharge::Grow::ok) {
        logEnding(Ending::memoryExhausted, leg.requestId);
        co_return answer(Ending::memoryExhausted);
    }

    // Reply connections are taken in, and judged, as they come from now on: a reply
    // before the payment has gone out answers no one of this exchange's, unless the
    // worker is known to connect back first.
    refuseReplies(leg, events);
    leg.gate.requireReceipt = habit && habit->habit == Habit::closesFirst;
    if (habit) leg.gate.settle = settleFor(*habit);
    leg.arrivals = std::make_shared<ReplyArrivals>(executor);
    leg.arrivals->start(leg.ln, leg.gate);

    asio::ip::tcp::socket conn(executor);
    hold.until(Clock::now() + longestExchange(limits));
    ConnectFailure connectFailure;
    connectStart = Clock::now();
    const auto sent = co_await sendRequest(conn, p, body.bytes, limits.sendBound,
                                           settings.ephemeral.contains(p), &connectFailure);
    if (sent == SendResult::notConnected && connectFailure.local) {
        // Out of descriptors or local ports is this host's trouble, not the worker's:
        // another port would fare the same, so the request is turned away unsent, and
        // the port goes back at once with nothing told of its worker.
        boost::system::error_code ignored;
        leg.arrivals->stop();
        leg.ln.close(ignored);
        hold.settle();
        lease.release();
        logShortage(settings.shortageLines,
                    fmt::format("resources are exhausted: could not open a connection to "
                                "kestrune port {}: {}",
                                p, connectFailure.reason),
                    leg.requestId);
        co_return answer(Ending::hostExhausted);
    }
    if (sent == SendResult::notConnected) {
        // No byte reached the worker: the handler may try another with the same request.
        // The port is set aside before the handler looks for another, so that it counts
        // among the ports set aside when the handler does.
        lease.setOutcome(Outcome::connectFailed, connectFailure.reason);
        boost::system::error_code ignored;
        leg.arrivals->stop();
        leg.ln.close(ignored);  // the next to draw the port listens on its reply port
        hold.settle();
        lease.release();
        exchangeEnded(Ending::connectFailed);
        auto report = reportOf(Ending::connectFailed);
        report.unsent = std::move(body);
        report.connectTimedOut = connectFailure.timedOut;
        responseHeaderCh.offer(std::move(report));
        co_return;
    }
    body = {};  // sent or not, it is done with: its share of the budget goes back now
    if (habit) {
        // A worker restarted on a new socket is learned afresh.
        const bool sameWorker = habit->socket == leg.workerSocket;
        leg.gate.requireReceipt = sameWorker && habit->habit == Habit::closesFirst;
        leg.learning = !sameWorker || habit->habit == Habit::unknown;
    }
    hold.worker({leg.workerSocket, leg.gate.requireReceipt});
    switch (sent) {
        case SendResult::sent:
            // Should this process die now, the next holds the port while this worker
            // listens: it has the whole payment, and may answer it at any time.
            hold.sentWhole();
            leg.request = std::make_shared<RequestEnd>(std::move(conn), leg.ln);
            leg.request->learning(leg.learning);
            // Of a worker known to reply first, the receipt tells nothing.
            if (leg.learning || leg.gate.requireReceipt) leg.request->watch();
            leg.gate.request = leg.request.get();
            break;
        case SendResult::notConnected:
            break;  // answered above
        case SendResult::broken:
            // The worker has no whole payment to answer: the time-based drain is enough.
            logEnding(Ending::sendFailed, leg.requestId);
            failedAfterConnect(Ending::sendFailed);
            co_return co_await drain(false);
    }
    hold.until(Clock::now() + 2 * replyWait);

    // The worker answered whole: it is not at fault, and its habit is learned from how.
    const auto answeredWhole = [&](Ending ending) {
        lease.setOutcome(Outcome::reply);
        exchangeEnded(ending);
        // How long after its receipt this worker's own reply came, where both were seen.
        if (habit && leg.request && leg.request->receiptSeen() && leg.arrivals &&
            !leg.arrivals->takenInDoubt() && leg.arrivals->takenAt() != Clock::time_point{}) {
            noteReplyAfterReceipt(*habit, leg.arrivals->takenAt() - leg.request->receiptSeenAt());
        }
        learnHabit(leg, settings, true);
        hold.worker({leg.workerSocket, habit && habit->habit == Habit::closesFirst});
    };
    switch (co_await awaitReply(leg, replyWait)) {
        case Collected::reply: {
            answeredWhole(Ending::reply);
            const auto size = leg.rBody.size();
            auto report = reportOf(Ending::reply);
            report.rBody = std::move(leg.rBody);
            report.charge = std::move(leg.charge);
            // Kept should the handler have stopped waiting: a keyed payment's reply is its
            // key's even so.
            auto kept = lateReply ? report.rBody : std::string();
            if (!responseHeaderCh.offer(std::move(report))) {
                if (lateReply) {
                    logAbout(leg.requestId,
                             "could not deliver a reply of {} bytes from kestrune port {}: the "
                             "request had ended; stored for its Idempotency-Key",
                             size, p);
                    lateReply(std::move(kept), leg.requestId);
                    if (events) events->replyUndelivered(Undelivered::requestEnded);
                    co_return;
                }
                logAbout(leg.requestId,
                         "could not deliver a reply of {} bytes from kestrune port {}: the request "
                         "had ended",
                         size, p);
                if (events) events->replyUndelivered(Undelivered::requestEnded);
            }
            co_return;
        }
        case Collected::overBudget: {
            // The worker answered whole: it is not at fault, and nothing more can come on
            // this port, so it goes back at once. The payment was made, so the client gets
            // a 500, never a 503 that it might retry.
            answeredWhole(Ending::replyOverBudget);
            logAbout(leg.requestId,
                     "could not hold a reply of {} bytes from kestrune port {}: over the memory "
                     "budget ({}); discarded",
                     leg.discarded, p,
                     leg.overBudget == Error::bodyTooLarge ? "larger than any reply it can hold"
                                                           : "held by other bodies");
            if (events) events->replyUndelivered(Undelivered::overBudget);
            answer(Ending::replyOverBudget);
            co_return;
        }
        case Collected::failed:
            // The worker has answered, if brokenly: a second answer is not to be waited
            // for beyond the time-based drain.
            failedAfterConnect(Ending::replyFailed);
            hold.sentWhole(false);
            co_return co_await drain(false);
        case Collected::boundPassed:
            logAbout(leg.requestId,
                     "kestrune failed to return to us in {} seconds, releasing port {}",
                     wholeSeconds(replyWait), p);
            // A process that could not take a reply connection in for want of
            // descriptors may have the reply waiting in its listener's queue: the
            // lateness is this host's, not the worker's.
            failedAfterConnect(Ending::timedOut,
                               !(leg.arrivals && leg.arrivals->acceptFailed()));
            // A connection turned away before a receipt that did come may have been the
            // reply after all (the loop does not always see the two in the order they
            // came): no reply is left to wait for past the time-based drain. A reset of the
            // payment's connection is no such sign: a worker that read the payment whole
            // and then closed with a reset (a zero linger) may still answer it.
            if (leg.turnedAwayAfterClose) {
                hold.sentWhole(false);
                DrainContext context{events, &hold, &inFlight, false, {},
                                     defaultWorkerCheckInterval, nullptr, {}, lateReply};
                context.noLateReply = [&] { learnHabit(leg, settings, false); };
                co_return co_await drainLateReply(leg, replyWait, std::move(context));
            }
            co_return co_await drain(true);
    }
}

asio::awaitable<void> runExchange(PortLease lease, http::Body body,
                                  std::shared_ptr<ResponseHeaderCh> responseHeaderCh,
                                  RelaySettings settings, RequestIdCopy requestId,
                                  LateReplySink lateReply) {
    auto inFlight = exchangeInFlight(settings);
    const auto executor = co_await asio::this_coro::executor;
    ReplyLeg leg(executor, lease.port(), settings.budget);
    leg.requestId = requestId;
    // Settled before the lease gives the port back, on every path.
    PortHold hold(settings.portState, lease.port());
    // Whatever ends this coroutine, the handler is never left waiting.
    struct AnswerAtTheEnd {
        ResponseHeaderCh& ch;
        ~AnswerAtTheEnd() { ch.offer(Report::ended(Ending::exchangeFailed)); }
    } answerAtTheEnd{*responseHeaderCh};
    bool failed = false;
    try {
        co_await exchangeSteps(leg, hold, lease, std::move(body), *responseHeaderCh, settings,
                               inFlight, lateReply);
    } catch (const std::exception& e) {
        logAbout(leg.requestId, "exchange on kestrune port {} failed: {}", leg.p, e.what());
        failed = true;
    }
    if (failed) {
        // The worker may hold the request: keep its port for a reply wait, as after any
        // other failure.
        responseHeaderCh->offer(Report::ended(Ending::exchangeFailed));
        hold.until(Clock::now() + settings.limits.replyWait);
        const Draining draining(settings.events);
        asio::steady_timer rest(executor, settings.limits.replyWait);
        co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

void startExchange(const asio::any_io_executor& executor, PortLease lease, http::Body body,
                   std::shared_ptr<ResponseHeaderCh> responseHeaderCh,
                   const RelaySettings& settings, std::string_view requestId,
                   LateReplySink lateReply) {
    asio::co_spawn(executor,
                   runExchange(std::move(lease), std::move(body), std::move(responseHeaderCh),
                               settings, RequestIdCopy(requestId), std::move(lateReply)),
                   asio::detached);
}

}  // namespace relay
