#include "relay/relay_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "base/errors.hpp"
#include "net/listen_socket.hpp"
#include "base/line_rate.hpp"
#include "base/log.hpp"
#include "net/socket_table.hpp"
#include "relay/durations.hpp"
#include "relay/worker_exchange.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace relay {
namespace {

constexpr std::size_t replyAllowance = 64 * 1024;

// Counts an exchange in flight for as long as it lives: a stop waits for them.
http::ServerControl::InFlight exchangeInFlight(const RelaySettings& settings) {
    return settings.control ? settings.control->workStarted() : http::ServerControl::InFlight{};
}

long long wholeSeconds(Clock::duration d) { return std::chrono::ceil<std::chrono::seconds>(d).count(); }

// A host out of descriptors turns away every request at once, thousands a second: the
// lines say so at the pace `rate` sets, with how many were not logged.
void logShortage(LineRate* rate, const std::string& line) {
    if (!rate) return logLine(line);
    if (const auto held = rate->admit(Clock::now())) {
        if (*held == 0) return logLine(line);
        logf("{} ({} more since the last such line)", line, *held);
    }
}

// "Address already in use" as a log line's reason: "address already in use".
std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// What the exchange tells the handler: the status to answer with and, for 200, the reply.
struct Report {
    int status = 500;
    std::string rBody;
    MemoryCharge charge;  // what rBody holds of the memory budget
    // The request, given back when it never reached the worker: it may go to another.
    std::optional<http::Body> unsent;
    bool connectTimedOut = false;  // the request's time went on the connect
    // Unsent for a reason of this host's (the port's reply port was taken), not the
    // worker's: with no other port to try, the request is turned away as unserved.
    bool hostFault = false;
    std::string_view outcome = "exchange_failed";  // for the access log
    Clock::duration exchange{};  // from the connect to the outcome
};

// The hand-off from the exchange to its handler, both on the request's single-threaded
// executor. The exchange outlives the handler when it drains a late reply, so a report
// that comes after the handler has stopped waiting is refused, and the exchange knows
// that the reply it holds reaches nobody.
class ResponseHeaderCh {
public:
    explicit ResponseHeaderCh(asio::any_io_executor executor)
        : wake_(std::move(executor), Clock::time_point::max()) {}

    // False when nobody will take the report.
    bool offer(Report report) {
        if (closed_ || report_) return false;
        report_ = std::move(report);
        wake_.cancel();
        return true;
    }

    // The report; nothing if the handler is cancelled first.
    asio::awaitable<std::optional<Report>> take() {
        struct Close {
            ResponseHeaderCh& ch;
            ~Close() { ch.closed_ = true; }
        } close{*this};
        if (!report_) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return std::exchange(report_, std::nullopt);
    }

private:
    asio::steady_timer wake_;
    std::optional<Report> report_;
    bool closed_ = false;
};

// The reply side of one exchange: where the collector has got to, so that once the reply
// wait has passed the drain carries on from there.
struct ReplyLeg {
    ReplyLeg(const asio::any_io_executor& executor, std::int64_t port, MemoryBudget* budget)
        : ln(executor), rConn(executor), charge(budget), p(port) {}
    ~ReplyLeg() {
        if (arrivals) arrivals->stop();
        if (request) request->end();
    }
    ReplyLeg(const ReplyLeg&) = delete;
    ReplyLeg& operator=(const ReplyLeg&) = delete;
    tcp::acceptor ln;
    tcp::socket rConn;
    std::string rBody;
    MemoryCharge charge;
    std::int64_t p;
    bool accepted = false;
    bool complete = false;
    // Once the reply can reach nobody it is only counted, not kept.
    bool keep = true;
    std::size_t discarded = 0;
    // Why the reply is read on and dropped rather than kept: it grew past what the memory
    // budget could give it (Error::bodyTooLarge, or Error::budgetExhausted while others
    // hold the budget). None while it is kept, or dropped because it reaches nobody.
    error_code overBudget;
    // The payment's connection, watched for the worker's receipt; none before the send,
    // after a send that broke, and in a drain taken over from an earlier process.
    std::shared_ptr<RequestEnd> request;
    // What a reply connection must show; its refusals are logged once per exchange each.
    ReplyGate gate;
    // Accepting on `ln` from before the payment goes out, until the exchange ends.
    std::shared_ptr<ReplyArrivals> arrivals;
    std::array<bool, 3> refusalLogged{};
    bool turnedAwayBeforeReceipt = false;
    bool turnedAwayAfterClose = false;
    // The owner of the taken reply connection's far end, when the kernel still knew it.
    std::optional<std::uint32_t> replyOwner;
    bool replyBeforeReceipt = false;
    // The socket that listened on p when the payment went out: 0 when not known.
    std::uint64_t workerSocket = 0;
    // Its habit is still to be learned from this exchange.
    bool learning = false;
};

// Accepts the worker's reply connection and reads the reply to its end, picking up
// where an earlier, interrupted call left off, unless `expiry` comes first
// (Error::boundPassed). Logs its own failures, a kernel's time-out on the reply
// connection (timed_out) among them; the bound passing is not one.
asio::awaitable<error_code> collectReply(ReplyLeg& leg, Expiry& expiry) {
    if (!leg.accepted) {
        if (!leg.arrivals) {
            // No listener to accept on: nothing can come before the bound.
            asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
            co_await expiry.within(never.async_wait(asio::deferred));
            co_return Error::boundPassed;
        }
        if (auto ec = co_await leg.arrivals->next(leg.rConn, leg.replyOwner, expiry)) co_return ec;
        leg.accepted = true;
    }
    if (!leg.complete) {
        auto ec = leg.keep ? co_await readReply(leg.rConn, leg.rBody, leg.charge, expiry)
                           : co_await discardReply(leg.rConn, leg.discarded, expiry);
        if (ec == Error::bodyTooLarge || ec == Error::budgetExhausted) {
            // A reply the relay cannot hold is still a whole answer from the worker: it is
            // read to its end, so that nothing of it can come later, and dropped.
            leg.overBudget = ec;
            leg.keep = false;
            leg.discarded += leg.rBody.size();
            std::string().swap(leg.rBody);
            leg.charge.release();
            ec = co_await discardReply(leg.rConn, leg.discarded, expiry);
            if (ec == Error::boundPassed) {
                // Dropped whatever comes, it is read on only within its wait: a reply that
                // never ends (a worker writing on and on) would otherwise hold a loop busy
                // and its port out for as long as its worker listens. It is cut with a
                // reset, so that the worker sees it refused, and the port waits a reply
                // wait more, as after any broken reply connection.
                logf("a reply over the memory budget from kestrune port {} had not ended "
                     "within its wait, after {} bytes; reset",
                     leg.p, leg.discarded);
                error_code ignored;
                leg.rConn.set_option(asio::socket_base::linger(true, 0), ignored);
                ec = asio::error::timed_out;
            }
        }
        if (ec) {
            if (ec != Error::boundPassed) {
                logLine("could not read response body");
                // That connection is done for; a reply after this would be a new one.
                error_code ignored;
                leg.rConn.close(ignored);
                leg.rBody.clear();
                leg.discarded = 0;
                leg.accepted = false;
                leg.overBudget = {};
            }
            co_return ec;
        }
        leg.complete = true;
        leg.replyBeforeReceipt = leg.learning && leg.request && !leg.request->receipt();
        error_code ignored;
        leg.rConn.close(ignored);
    }
    co_return error_code{};
}

// overBudget: the whole reply came, and was dropped, since the memory budget could not
// hold it (leg.overBudget says why, leg.discarded its size).
enum class Collected { reply, overBudget, failed, boundPassed };

// Waits for the reply for at most `bound`: every wait of the collector is bound by this
// one expiry, so the outcome is decided once, here. A reply whose last read completed
// before the bound cut it short is a reply, however close to the bound.
asio::awaitable<Collected> awaitReply(ReplyLeg& leg, Clock::duration bound) {
    Expiry expiry(co_await asio::this_coro::executor, Clock::now() + bound);
    const auto ec = co_await collectReply(leg, expiry);
    if (ec == Error::boundPassed) co_return Collected::boundPassed;
    if (ec) co_return Collected::failed;
    co_return leg.overBudget ? Collected::overBudget : Collected::reply;
}

// Logs the first refusal of each kind in an exchange, and counts every one.
void refuseReplies(ReplyLeg& leg, ops::Metrics* metrics) {
    leg.gate.replyPort = static_cast<std::uint16_t>(leg.p + 1);
    leg.gate.refused = [&leg, metrics](Refusal why, const tcp::endpoint& peer,
                                       std::optional<std::uint32_t> uid) {
        if (why == Refusal::beforeReceipt) {
            leg.turnedAwayBeforeReceipt = true;
            // Turned away while the kernel already held the worker's close: the loop may
            // have seen the two out of order, and this may have been the reply. With no
            // close there yet, it cannot have been.
            if (leg.request && leg.request->receipt()) leg.turnedAwayAfterClose = true;
        }
        if (metrics) metrics->replyConnectionRefused(static_cast<ops::RefusedReply>(why));
        auto& logged = leg.refusalLogged[static_cast<std::size_t>(why)];
        if (std::exchange(logged, true)) return;
        const auto from = net::unmapped(peer.address()).to_string();
        switch (why) {
            case Refusal::notThisHost:
                logf("refused reply connection from {} on port {}: not from this host", from,
                     leg.p + 1);
                break;
            case Refusal::beforeReceipt:
                logf("discarded a reply connection to port {} before kestrune port {} had read "
                     "its payment: it came from {}:{}",
                     leg.p + 1, leg.p, from, peer.port());
                break;
            case Refusal::foreignUser:
                logf("refused a reply connection to port {} from uid {}: kestrune port {} is "
                     "served by uid {}",
                     leg.p + 1, uid ? *uid : 0, leg.p, leg.gate.workerUid ? *leg.gate.workerUid : 0);
                break;
        }
    };
}

// The worker listening on p now: its socket and owner, when the kernel's table says.
void identifyWorker(ReplyLeg& leg, const RelaySettings& settings) {
    if (!settings.knowsSockets) return;
    const auto listener = net::listenerOn(static_cast<std::uint16_t>(leg.p));
    if (listener.status != net::Lookup::found) return;
    leg.workerSocket = listener.owner.inode;
    leg.gate.workerUid = listener.owner.uid;
}

// Whether the worker that took this exchange's payment is provably gone: nothing listens
// on p any more, or another socket does. Not knowing is not proof.
bool workerGone(const ReplyLeg& leg) {
    const auto listener = net::listenerOn(static_cast<std::uint16_t>(leg.p));
    if (listener.status == net::Lookup::gone) return true;
    return listener.status == net::Lookup::found && listener.owner.inode != leg.workerSocket;
}

// What a drain needs beyond its reply leg.
struct DrainContext {
    ops::Metrics* metrics = nullptr;
    PortHold* hold = nullptr;
    // What a stop waits for: let go once the hold only ends on evidence, since the record
    // keeps the port from the next process anyway.
    http::ServerControl::InFlight* inFlight = nullptr;
    // After the timed drain, hold on while the worker that took the payment listens.
    bool onEvidence = false;
    // Told when the drain ends with no late reply; may be empty.
    std::function<void()> noLateReply;
};

// How often a hold that ends on evidence asks whether its worker is still there.
constexpr Clock::duration workerCheckInterval = 1s;

// A worker serves one request at a time, so the reply to an exchange the relay has given
// up on may still come, and would come to whichever exchange holds the port next: it
// would be taken for that exchange's reply. So the port stays out of the pool until the
// late reply has been read and discarded, or `bound` has passed; and, where the kernel
// can say which worker took the payment, on past `bound` for as long as that worker
// listens. An empty connection, or one from another user, ends no hold.
asio::awaitable<void> drainLateReply(ReplyLeg& leg, Clock::duration bound, DrainContext context) {
    const ops::Metrics::Draining draining(context.metrics);
    const auto lateReplyEnded = [metrics = context.metrics](ops::LateReply outcome) {
        if (metrics) metrics->lateReplyEnded(outcome);
    };
    const bool onEvidence = context.onEvidence && leg.workerSocket != 0;
    const auto until = Clock::now() + bound;
    // A hold taken over past its time goes on as it was, on evidence alone.
    bool evidencePhase = onEvidence && bound <= Clock::duration::zero();
    bool emptyLogged = false;
    if (evidencePhase && context.inFlight) *context.inFlight = {};
    leg.keep = false;
    leg.discarded += leg.rBody.size();
    std::string().swap(leg.rBody);
    leg.charge.release();
    for (;;) {
        const auto wait = evidencePhase ? workerCheckInterval : until - Clock::now();
        switch (co_await awaitReply(leg, wait)) {
            case Collected::reply:
            case Collected::overBudget:  // dropped all the same
                // Anyone could make an empty connection: it is no evidence of a reply.
                if (leg.discarded == 0) {
                    if (!std::exchange(emptyLogged, true)) {
                        logf("ignored an empty connection to port {}: kestrune port {} still "
                             "owes a reply",
                             leg.p + 1, leg.p);
                    }
                    leg.accepted = leg.complete = false;
                    leg.replyOwner.reset();
                    break;
                }
                logf("discarded a late reply of {} bytes from kestrune port {}", leg.discarded,
                     leg.p);
                lateReplyEnded(ops::LateReply::discarded);
                co_return;
            case Collected::boundPassed:
                if (evidencePhase) {
                    if (workerGone(leg)) {
                        logf("kestrune port {}: the worker that took its payment is gone; "
                             "releasing it",
                             leg.p);
                        lateReplyEnded(ops::LateReply::notReceived);
                        co_return;
                    }
                    break;
                }
                if (onEvidence && !workerGone(leg)) {
                    // Whatever the worker is doing (paused, swapping, stuck), its reply may
                    // still come, and only to this port.
                    evidencePhase = true;
                    logf("kestrune port {} has not answered a payment it took: kept out of the "
                         "pool until it does, or until its worker is gone",
                         leg.p);
                    if (context.hold) context.hold->whileListening();
                    if (context.inFlight) *context.inFlight = {};
                    break;
                }
                if (leg.accepted) {
                    logLine("could not read response body");
                } else {
                    logf("no late reply from kestrune port {} within {} seconds; releasing it",
                         leg.p, std::chrono::ceil<std::chrono::seconds>(bound).count());
                    if (context.noLateReply) context.noLateReply();
                }
                lateReplyEnded(ops::LateReply::notReceived);
                co_return;
            case Collected::failed: {
                // Whatever broke (a reply connection reset, no descriptor to accept
                // with), the reply may still come: keep listening until the bound,
                // pausing so that a failure that repeats at once does not spin.
                asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
                if (!evidencePhase) pause.expires_at(std::min(until, Clock::now() + 50ms));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                if (!evidencePhase && Clock::now() >= until) {
                    if (onEvidence && !workerGone(leg)) {
                        evidencePhase = true;
                        if (context.hold) context.hold->whileListening();
                        if (context.inFlight) *context.inFlight = {};
                        break;
                    }
                    lateReplyEnded(ops::LateReply::notReceived);
                    co_return;
                }
                break;
            }
        }
    }
}

// Learns from this exchange how its worker ends a payment's connection, and says so when
// that changes what is turned away.
void learnHabit(ReplyLeg& leg, const RelaySettings& settings, bool replied) {
    if (!settings.habits) return;
    const auto found = settings.habits->find(leg.p);
    if (found == settings.habits->end()) return;
    HabitEvidence evidence;
    evidence.receiptBeforeAnyReply = leg.request && leg.request->receiptBeforeAnyReply();
    evidence.replied = replied;
    evidence.replyBeforeReceipt = leg.replyBeforeReceipt;
    evidence.turnedAwayThenNoReply = !replied && leg.turnedAwayAfterClose;
    if (!replied && !evidence.turnedAwayThenNoReply) return;
    switch (learn(found->second, leg.workerSocket, evidence)) {
        case HabitChange::none:
        case HabitChange::closesFirst:  // what workers usually do: nothing to tell
            break;
        case HabitChange::closesAfter:
            logf("kestrune port {} closes a payment's connection only after it replies: on this "
                 "port a reply to a stray connection cannot be told from a payment's",
                 leg.p);
            break;
        case HabitChange::unlearned:
            logf("kestrune port {}: a reply connection turned away before its payment was read "
                 "may have been the reply; no longer turning such connections away",
                 leg.p);
            break;
    }
}

// The steps of one exchange, for every outcome: when the handler is answered, and what
// is left to drain before the port can go back. `hold` records, before each step that
// may leave a reply to come, until when it may come.
asio::awaitable<void> exchangeSteps(ReplyLeg& leg, PortHold& hold, PortLease& lease,
                                    http::Body body, ResponseHeaderCh& responseHeaderCh,
                                    const RelaySettings& settings,
                                    http::ServerControl::InFlight& inFlight) {
    const auto executor = co_await asio::this_coro::executor;
    const auto p = leg.p;
    const auto& limits = settings.limits;
    const auto replyWait = limits.replyWait;
    auto* const metrics = settings.metrics;
    Clock::time_point connectStart;
    const auto reportOf = [&](int status, std::string_view outcome) {
        Report report;
        report.status = status;
        report.outcome = outcome;
        if (connectStart != Clock::time_point{}) report.exchange = Clock::now() - connectStart;
        return report;
    };
    const auto answer = [&](int status, std::string_view outcome) {
        responseHeaderCh.offer(reportOf(status, outcome));
    };
    const auto exchangeEnded = [&](ops::ExchangeOutcome outcome) {
        if (metrics) metrics->exchangeEnded(p, outcome, Clock::now() - connectStart);
    };
    const auto drain = [&](bool onEvidence) {
        return drainLateReply(leg, replyWait, DrainContext{metrics, &hold, &inFlight, onEvidence, {}});
    };

    if (auto ec = openReplyListener(leg.ln, p)) {
        if (isLocalShortage(ec)) {
            // Nothing has gone out, and any other port would fare the same: the request
            // is turned away before its payment, and the port goes back as it was.
            logShortage(settings.shortageLines,
                        fmt::format("resources are exhausted: no descriptor for the reply "
                                    "listener of kestrune port {}: {}",
                                    p, lowerFirst(ec.message())));
            co_return answer(503, "host_exhausted");
        }
        // Another socket holds the reply port: nothing was sent, so, as for a worker that
        // refuses, the port is set aside (before the handler looks for another, so that
        // it is not drawn again) and the request may go to another worker.
        logShortage(settings.busyReplyPortLines.get(),
                    fmt::format("could not open response listener on port {}: {}", p + 1,
                                lowerFirst(ec.message())));
        lease.setOutcome(Outcome::unusableHere,
                         ec == asio::error::address_in_use
                             ? fmt::format("reply port {} is in use by another process", p + 1)
                             : fmt::format("reply port {}: {}", p + 1, lowerFirst(ec.message())));
        hold.settle();
        lease.release();
        auto report = reportOf(503, "listener_failed");
        report.unsent = std::move(body);
        report.hostFault = true;
        responseHeaderCh.offer(std::move(report));
        co_return;
    }
    // Room for a typical reply is set aside before the payment goes out: once the worker
    // has it, its reply must not be lost for want of memory.
    if (leg.charge.grow(std::min(replyAllowance, leg.charge.limit())) != MemoryCharge::Grow::ok) {
        logLine("resources are exhausted");
        co_return answer(503, "memory_exhausted");
    }

    // Reply connections are taken in, and judged, as they come from now on: a reply
    // before the payment has gone out answers no one of this exchange's, unless the
    // worker is known to connect back first.
    refuseReplies(leg, metrics);
    HabitRecord* habit = nullptr;
    if (settings.habits) {
        const auto found = settings.habits->find(p);
        if (found != settings.habits->end()) habit = &found->second;
    }
    leg.gate.requireReceipt = habit && habit->habit == Habit::closesFirst;
    leg.arrivals = std::make_shared<ReplyArrivals>(executor);
    leg.arrivals->start(leg.ln, leg.gate);

    tcp::socket conn(executor);
    hold.until(Clock::now() + longestExchange(limits));
    ConnectFailure connectFailure;
    connectStart = Clock::now();
    const auto sent = co_await sendRequest(conn, p, body.bytes, limits.sendBound,
                                           settings.ephemeral.contains(p), &connectFailure);
    if (sent == SendResult::notConnected && connectFailure.local) {
        // Out of descriptors or local ports is this host's trouble, not the worker's:
        // another port would fare the same, so the request is turned away unsent, and
        // the port goes back at once with nothing told of its worker.
        error_code ignored;
        leg.arrivals->stop();
        leg.ln.close(ignored);
        hold.settle();
        lease.release();
        logShortage(settings.shortageLines,
                    fmt::format("resources are exhausted: could not open a connection to "
                                "kestrune port {}: {}",
                                p, connectFailure.reason));
        co_return answer(503, "host_exhausted");
    }
    if (sent == SendResult::notConnected) {
        // No byte reached the worker: the handler may try another with the same request.
        // The port is set aside before the handler looks for another, so that it counts
        // among the ports set aside when the handler does.
        lease.setOutcome(Outcome::connectFailed, connectFailure.reason);
        error_code ignored;
        leg.arrivals->stop();
        leg.ln.close(ignored);  // the next to draw the port listens on its reply port
        hold.settle();
        lease.release();
        exchangeEnded(ops::ExchangeOutcome::connectFailed);
        auto report = reportOf(500, "connect_failed");
        report.unsent = std::move(body);
        report.connectTimedOut = connectFailure.timedOut;
        responseHeaderCh.offer(std::move(report));
        co_return;
    }
    body = {};  // sent or not, it is done with: its share of the budget goes back now
    // The worker that took the payment: the owner a reply must come from, and the socket
    // whose end, after a time-out, ends the hold.
    identifyWorker(leg, settings);
    if (habit && !leg.gate.workerUid) {
        // Nothing listens on p just now (the worker died as the payment went out, say): a
        // reply must still come from its user, not from whoever is quickest.
        leg.gate.workerUid = habit->lastUid;
    } else if (habit) {
        habit->lastUid = leg.gate.workerUid;
    }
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
            logLine("failed to write body to kestrune");
            lease.setOutcome(Outcome::failedAfterConnect);
            exchangeEnded(ops::ExchangeOutcome::sendFailed);
            answer(500, "send_failed");
            hold.until(Clock::now() + replyWait);
            co_return co_await drain(false);
    }
    hold.until(Clock::now() + 2 * replyWait);

    switch (co_await awaitReply(leg, replyWait)) {
        case Collected::reply: {
            lease.setOutcome(Outcome::reply);
            exchangeEnded(ops::ExchangeOutcome::reply);
            learnHabit(leg, settings, true);
            hold.worker({leg.workerSocket, habit && habit->habit == Habit::closesFirst});
            const auto size = leg.rBody.size();
            auto report = reportOf(200, "reply");
            report.rBody = std::move(leg.rBody);
            report.charge = std::move(leg.charge);
            if (!responseHeaderCh.offer(std::move(report))) {
                logf("could not deliver a reply of {} bytes from kestrune port {}: the request "
                     "had ended",
                     size, p);
                if (metrics) metrics->replyUndelivered(ops::Undelivered::requestEnded);
            }
            co_return;
        }
        case Collected::overBudget: {
            // The worker answered whole: it is not at fault, and nothing more can come on
            // this port, so it goes back at once. The payment was made, so the client gets
            // a 500, never a 503 that it might retry.
            lease.setOutcome(Outcome::reply);
            exchangeEnded(ops::ExchangeOutcome::reply);
            learnHabit(leg, settings, true);
            hold.worker({leg.workerSocket, habit && habit->habit == Habit::closesFirst});
            logf("could not hold a reply of {} bytes from kestrune port {}: over the memory "
                 "budget ({}); discarded",
                 leg.discarded, p,
                 leg.overBudget == Error::bodyTooLarge ? "larger than any reply it can hold"
                                                       : "held by other bodies");
            if (metrics) metrics->replyUndelivered(ops::Undelivered::overBudget);
            answer(500, "reply_over_budget");
            co_return;
        }
        case Collected::failed:
            // The worker has answered, if brokenly: a second answer is not to be waited
            // for beyond the time-based drain.
            lease.setOutcome(Outcome::failedAfterConnect);
            exchangeEnded(ops::ExchangeOutcome::replyFailed);
            answer(500, "reply_failed");
            hold.until(Clock::now() + replyWait);
            hold.sentWhole(false);
            co_return co_await drain(false);
        case Collected::boundPassed:
            logf("kestrune failed to return to us in {} seconds, releasing port {}",
                 wholeSeconds(replyWait), p);
            if (leg.arrivals && leg.arrivals->acceptFailed()) {
                // This process could not take a reply connection in for want of
                // descriptors: the reply may be waiting in the listener's queue, and the
                // lateness is this host's, not the worker's.
                lease.setOutcome(Outcome::none);
            } else {
                lease.setOutcome(Outcome::failedAfterConnect);
                exchangeEnded(ops::ExchangeOutcome::timedOut);
            }
            answer(500, "timed_out");
            hold.until(Clock::now() + replyWait);
            {
                // A connection turned away before a receipt that did come may have been the
                // reply after all (the loop does not always see the two in the order they
                // came), and a worker that reset the payment's connection let go of it
                // unread: neither leaves a reply to wait for past the time-based drain.
                const bool mayHaveBeenTheReply = leg.turnedAwayAfterClose;
                const bool letGo = leg.request && leg.request->resetByWorker();
                if (mayHaveBeenTheReply || letGo) {
                    hold.sentWhole(false);
                    DrainContext context{metrics, &hold, &inFlight, false, {}};
                    if (mayHaveBeenTheReply) {
                        context.noLateReply = [&] { learnHabit(leg, settings, false); };
                    }
                    co_return co_await drainLateReply(leg, replyWait, std::move(context));
                }
            }
            co_return co_await drain(true);
    }
}

// One exchange on the port `lease` holds, from opening its reply listener to giving the
// port back: the port returns to the pool when this coroutine ends, and only once the
// worker can hold nothing more of this exchange. The handler is answered through
// `responseHeaderCh` as soon as the outcome is known, before any drain.
asio::awaitable<void> runExchange(PortLease lease, http::Body body,
                                  std::shared_ptr<ResponseHeaderCh> responseHeaderCh,
                                  RelaySettings settings) {
    auto inFlight = exchangeInFlight(settings);
    const auto executor = co_await asio::this_coro::executor;
    ReplyLeg leg(executor, lease.port(), settings.budget);
    // Settled before the lease gives the port back, on every path.
    PortHold hold(settings.portState, lease.port());
    // Whatever ends this coroutine, the handler is never left waiting.
    struct AnswerAtTheEnd {
        ResponseHeaderCh& ch;
        ~AnswerAtTheEnd() { ch.offer(Report{500, {}, {}, {}, false}); }
    } answerAtTheEnd{*responseHeaderCh};
    bool failed = false;
    try {
        co_await exchangeSteps(leg, hold, lease, std::move(body), *responseHeaderCh, settings,
                               inFlight);
    } catch (const std::exception& e) {
        logf("exchange on kestrune port {} failed: {}", leg.p, e.what());
        failed = true;
    }
    if (failed) {
        // The worker may hold the request: keep its port for a reply wait, as after any
        // other failure.
        responseHeaderCh->offer(Report{500, {}, {}, {}, false});
        hold.until(Clock::now() + settings.limits.replyWait);
        const ops::Metrics::Draining draining(settings.metrics);
        asio::steady_timer rest(executor, settings.limits.replyWait);
        co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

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
    const auto bound = std::max<Clock::duration>(inherited.until - Clock::now(), {});
    ReplyLeg leg(executor, p, settings.budget);
    // The reply must come from the worker that took the payment, if it still listens.
    identifyWorker(leg, settings);
    const bool onEvidence = inherited.whileListening && settings.knowsSockets;
    if (onEvidence && leg.workerSocket != inherited.workerSocket) {
        logf("kestrune port {}: the worker that took an earlier process's payment is gone; it is "
             "back in the pool",
             p);
        co_return;
    }
    if (onEvidence) {
        logf("kestrune port {} may still answer an exchange of an earlier process: kept out of "
             "the pool until its reply comes, or until its worker is gone",
             p);
    } else {
        leg.workerSocket = inherited.workerSocket;
        logf("kestrune port {} may still answer an exchange of an earlier process: kept out of "
             "the pool for {} seconds",
             p, wholeSeconds(bound));
    }
    refuseReplies(leg, settings.metrics);
    if (const auto ec = openReplyListener(leg.ln, p)) {
        // No reply can reach this process, but one may still be on its way to the port.
        logf("could not open response listener on port {}: {}", p + 1, lowerFirst(ec.message()));
        const ops::Metrics::Draining draining(settings.metrics);
        asio::steady_timer rest(executor, inherited.until);
        co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    leg.arrivals = std::make_shared<ReplyArrivals>(executor);
    leg.arrivals->start(leg.ln, leg.gate);
    co_await drainLateReply(leg, bound, DrainContext{settings.metrics, &hold, &inFlight, onEvidence, {}});
}

}  // namespace

WorkerHabits initialHabits(const std::vector<std::int64_t>& ports, const PortState* state) {
    WorkerHabits habits;
    for (const auto p : ports) {
        HabitRecord record;
        if (state) {
            const auto known = state->inheritedHabit(p);
            record.socket = known.socket;
            if (known.closesFirst) record.habit = Habit::closesFirst;
        }
        habits.emplace(p, record);
    }
    return habits;
}

RelayLimits relayLimits(std::int64_t timeout) {
    const auto replyWait = clampedSeconds(timeout);
    // Sending to a worker that has stopped reading must not hold its port for ever, nor
    // cut off a large payment to a slow one sooner than its reply would be waited for.
    return RelayLimits{replyWait, std::max<Clock::duration>(replyWait, 10s), 1s};
}

Clock::duration longestHandling(const RelayLimits& limits) {
    return limits.portWait + limits.sendBound + limits.replyWait;
}

Clock::duration longestExchange(const RelayLimits& limits) {
    return limits.sendBound + 2 * limits.replyWait;
}

void drainInheritedHolds(const asio::any_io_executor& executor, const RelaySettings& settings) {
    if (!settings.portState) return;
    for (const auto p : settings.ports.snapshot()) {
        const auto inherited = settings.portState->inheritedHold(p);
        if (!inherited) continue;
        asio::co_spawn(executor, drainInherited(settings.ports.withdraw(p), *inherited, settings),
                       asio::detached);
    }
}

asio::awaitable<http::Response> relayHandler(http::Request& r, const RelaySettings& settings) {
    auto& notes = r.notes();
    auto read = co_await r.readBody();
    if (!read.body) {
        // Bodies share one memory budget: when others hold it, this one waits its turn
        // like a request that finds no free worker.
        logLine(read.failureStatus == 503   ? "resources are exhausted"
                : read.failureStatus == 413 ? "request body larger than the memory budget"
                                            : "failed to read body");
        notes.outcome = read.failureStatus == 503   ? "memory_exhausted"
                        : read.failureStatus == 413 ? "body_too_large"
                                                    : "body_failed";
        co_return http::statusOnly(read.failureStatus);
    }
    notes.bytesIn = read.body->bytes.size();
    // Once per request, however many ports it waited for.
    struct ObservePortWait {
        ops::Metrics* metrics;
        const http::HandlerNotes& notes;
        ~ObservePortWait() {
            if (metrics) metrics->portWaited(notes.portWait);
        }
    } observePortWait{settings.metrics, notes};

    // One wait for ports, however many are tried: a worker that could not be reached has
    // had no byte of the payment, so another may take it. None is tried once a
    // connection was made, for that worker may have paid.
    auto body = std::move(*read.body);
    const auto portDeadline = Clock::now() + settings.limits.portWait;
    const auto executor = co_await asio::this_coro::executor;
    // Every port tried so far was unusable for this host's own reasons: the request is
    // turned away as unserved rather than as a worker's failure.
    bool onlyHostFaults = true;
    const auto turnedAwayUnsent = [&notes] {
        logLine("resources are exhausted");
        notes.outcome = "listener_failed";
        return http::statusOnly(503);
    };
    for (auto mode = TakeMode::first;; mode = TakeMode::retry) {
        const auto waitStart = Clock::now();
        PortLease lease = co_await settings.ports.take(portDeadline - waitStart, mode);
        notes.portWait += Clock::now() - waitStart;
        if (!lease) {
            if (mode == TakeMode::retry && onlyHostFaults) co_return turnedAwayUnsent();
            if (mode == TakeMode::retry) {
                logLine("failed to connect to kestrune");
                notes.outcome = "connect_failed";
                co_return http::statusOnly(500);
            }
            logLine("resources are exhausted");
            notes.outcome = "no_free_port";
            co_return http::statusOnly(503);
        }
        const auto p = lease.port();
        notes.workerPort = p;
        // A client that left while it waited would have its payment made for no one.
        if (r.clientGone()) {
            logf("the client left before its payment was sent; kestrune port {} goes back "
                 "unused",
                 p);
            notes.outcome = "client_gone";
            co_return http::statusOnly(500);  // the lease gives the port back, as it was
        }

        // The exchange runs on beside this handler: after a failure it keeps the port until
        // the worker is done with it, while the client gets its answer at once.
        auto responseHeaderCh = std::make_shared<ResponseHeaderCh>(executor);
        asio::co_spawn(executor,
                       runExchange(std::move(lease), std::move(body), responseHeaderCh, settings),
                       asio::detached);
        auto report = co_await responseHeaderCh->take();
        if (!report) co_return http::statusOnly(500);
        notes.outcome = report->outcome;
        notes.exchange += report->exchange;
        if (report->unsent) {
            body = std::move(*report->unsent);
            onlyHostFaults = onlyHostFaults && report->hostFault;
            // Only within the wait for a port: a connect that ran out of time, or failed
            // late, has used the request's time up, and another exchange now could outlast
            // the limits the client and a stop allow the request.
            if (!report->connectTimedOut && Clock::now() < portDeadline) continue;
            if (onlyHostFaults) co_return turnedAwayUnsent();
            logLine("failed to connect to kestrune");
            co_return http::statusOnly(500);
        }
        if (report->status != 200) co_return http::statusOnly(report->status);
        http::Response response;
        // Lets the server name this reply if it cannot pass it on to the client.
        response.logContext =
            fmt::format("a reply of {} bytes from kestrune port {}", report->rBody.size(), p);
        response.body = std::move(report->rBody);
        response.charge = std::move(report->charge);
        co_return response;
    }
}

http::Handler makeRelayHandler(const RelaySettings& settings) {
    return [settings](http::Request& r) -> asio::awaitable<http::Response> {
        return relayHandler(r, settings);
    };
}

}  // namespace relay
