#include "relay/relay_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "relay/exchange.hpp"
#include "relay/idempotency_key.hpp"
#include "relay/idempotency_store.hpp"
#include "relay/outcome.hpp"
#include "relay/relay_log.hpp"

namespace asio = boost::asio;

namespace relay {
namespace {

// Ends the request as `ending` says, with its fixed line where it has one.
http::Response endWith(http::HandlerNotes& notes, Ending ending) {
    logEnding(ending, notes.requestId);
    notes.outcome = traitsOf(ending).accessName;
    return http::statusOnly(traitsOf(ending).status);
}

// A response of `status` whose body says why, for a keyed request answered without a
// payment: the client decides from it whether and when to ask again.
http::Response keyAnswer(http::HandlerNotes& notes, ExchangeObserver* events, KeyedAnswer answer,
                         int status, std::string_view outcome, std::string_view why) {
    if (events) events->keyedAnswered(answer);
    notes.outcome = outcome;
    auto response = http::statusOnly(status);
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body.reserve(why.size() + 1);
    response.body.append(why).push_back('\n');
    return response;
}

// A keyed payment's hold on its record, from its claim to what it came to: whatever ends
// the request, the record says whether the payment may have been made.
class KeyedAttempt {
public:
    KeyedAttempt(IdempotencyStore& store, std::string key, std::uint64_t claim)
        : store_(store), key_(std::move(key)), claim_(claim) {}
    KeyedAttempt(const KeyedAttempt&) = delete;
    KeyedAttempt& operator=(const KeyedAttempt&) = delete;
    ~KeyedAttempt() {
        // A handler ended with its payment under way (cancelled, say): it may have paid.
        if (state_ == State::sent) store_.gaveUp(key_, claim_);
        if (state_ == State::claimed) store_.unsent(key_, claim_);
    }
    // Durable before the payment goes out on `p`: false, and it must not.
    asio::awaitable<bool> sending(std::int64_t p, std::uint32_t tag) {
        const bool ok = co_await store_.sending(key_, claim_, p, tag);
        if (ok) state_ = State::sent;
        co_return ok;
    }
    asio::awaitable<void> replied(std::string reply) {
        state_ = State::done;
        // Taken apart from the test: GCC 12 miscompiles a negated co_await there.
        const bool stored = co_await store_.replied(key_, claim_, std::move(reply));
        if (!stored) {
            // The payment was made and its reply is here: it goes to its client, and its
            // record is made unknown (written again until it is), so that a retry is told
            // so, never paid a second time nor told it is still in flight.
            store_.gaveUp(key_, claim_);
            logLine("idempotency store: a reply could not be stored under its key; it is "
                    "passed on, and a retry will be told its outcome is not known");
        }
    }
    void unsent() {
        state_ = State::done;
        store_.unsent(key_, claim_);
    }
    // It did not reach the worker it was meant for, and may go to another: given back at
    // the end unless it is sent again.
    void notSent() { state_ = State::claimed; }
    void gaveUp() {
        state_ = State::done;
        store_.gaveUp(key_, claim_);
    }
    // Where a reply to the payment on `p` goes once nobody waits for it.
    LateReplySink lateReplies(std::int64_t p, std::uint32_t tag) const {
        return [store = &store_, p, tag](std::string reply, std::string_view requestId) {
            store->lateReply(p, tag, std::move(reply), std::string(requestId));
        };
    }

private:
    enum class State { claimed, sent, done };
    IdempotencyStore& store_;
    std::string key_;
    std::uint64_t claim_;
    State state_ = State::claimed;
};

// Tags a keyed payment's port record, so that a later process finds the key of a reply it
// inherits: never 0, which is no keyed payment.
std::uint32_t newPaymentTag() {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uint32_t tag = 0;
    while (tag == 0) tag = static_cast<std::uint32_t>(random());
    return tag;
}

// Ended before the payment could reach any worker: its key may be used again.
bool neverSent(const Report& report) {
    return report.unsent || report.ending == Ending::hostExhausted ||
           report.ending == Ending::memoryExhausted;
}

asio::awaitable<http::Response> relayPayment(http::Request& r, const RelaySettings& settings,
                                             http::Body body, KeyedAttempt* keyed);

// A request with an Idempotency-Key: recorded under its key before its payment can
// reach a worker, or answered from what the key's first attempt came to.
asio::awaitable<http::Response> keyedPayment(http::Request& r, const RelaySettings& settings,
                                             http::Body body, std::string_view field,
                                             bool repeated) {
    auto& notes = r.notes();
    auto parsed = parseIdempotencyKey(field);
    if (repeated) {
        parsed.kind = KeyParse::Kind::invalid;
        parsed.why = "the request has more than one Idempotency-Key: send one";
    }
    if (parsed.kind != KeyParse::Kind::key) {
        co_return keyAnswer(notes, settings.events, KeyedAnswer::invalid, 400,
                            "idempotency_key_invalid", parsed.why);
    }
    notes.idempotencyKey = parsed.key;
    if (!settings.idempotency) {
        co_return keyAnswer(notes, settings.events, KeyedAnswer::storeFailed, 503,
                            "idempotency_store_failed",
                            "this relay keeps no idempotency store");
    }
    auto& store = *settings.idempotency;
    auto claimed = co_await store.claim(
        parsed.key, paymentFingerprint(r.method(), r.target(), body.bytes));
    if (claimed.failed) {
        co_return keyAnswer(notes, settings.events, KeyedAnswer::storeFailed, 503,
                            "idempotency_store_failed",
                            "the idempotency store cannot be written: nothing was paid; retry "
                            "later");
    }
    switch (claimed.begin) {
        case Begin::proceed:
            break;
        case Begin::replay: {
            http::Response response;
            // Charged by the store before it read the reply out.
            if (claimed.charge) response.charge = std::move(*claimed.charge);
            if (claimed.overBudget) {
                co_return keyAnswer(notes, settings.events, KeyedAnswer::storeFailed, 503,
                                    "idempotency_replay_over_budget",
                                    "the stored reply does not fit in memory just now; retry "
                                    "later");
            }
            if (settings.events) settings.events->keyedAnswered(KeyedAnswer::replayed);
            notes.outcome = "replayed";
            notes.replayed = true;
            response.headers.emplace_back("Idempotency-Replayed", "true");
            response.body = std::move(claimed.reply);
            response.logContext =
                fmt::format("a stored reply of {} bytes", response.body.size());
            co_return response;
        }
        case Begin::inFlight:
            co_return keyAnswer(notes, settings.events, KeyedAnswer::inFlight, 409,
                                "idempotency_in_flight",
                                "a request with this Idempotency-Key is still in flight: retry "
                                "later");
        case Begin::unknown:
            co_return keyAnswer(notes, settings.events, KeyedAnswer::unknown, 409,
                                "idempotency_unknown",
                                "the outcome of the payment with this Idempotency-Key is not "
                                "known yet: its reply has not come; retry later");
        case Begin::mismatch:
            co_return keyAnswer(notes, settings.events, KeyedAnswer::mismatch, 422,
                                "idempotency_mismatch",
                                "this Idempotency-Key was used for another payment");
        case Begin::full:
            logShortage(settings.shortageLines, "idempotency store full", notes.requestId);
            co_return keyAnswer(notes, settings.events, KeyedAnswer::full, 503,
                                "idempotency_store_full", "idempotency store full");
    }
    if (settings.events) settings.events->keyedAnswered(KeyedAnswer::paid);
    KeyedAttempt attempt(store, std::move(parsed.key), claimed.claim);
    co_return co_await relayPayment(r, settings, std::move(body), &attempt);
}

}  // namespace

asio::awaitable<http::Response> relayHandler(http::Request& r, const RelaySettings& settings) {
    auto& notes = r.notes();
    auto read = co_await r.readBody();
    if (!read.body) {
        // Bodies share one memory budget: when others hold it, this one waits its turn
        // like a request that finds no free worker.
        co_return endWith(notes, endingOf(read.failure));
    }
    bool repeated = false;
    if (const auto key = r.field(idempotencyKeyField, repeated)) {
        co_return co_await keyedPayment(r, settings, std::move(*read.body), *key, repeated);
    }
    co_return co_await relayPayment(r, settings, std::move(*read.body), nullptr);
}

namespace {

asio::awaitable<http::Response> relayPayment(http::Request& r, const RelaySettings& settings,
                                             http::Body body, KeyedAttempt* keyed) {
    auto& notes = r.notes();
    notes.bytesIn = body.bytes.size();
    // Once per request, however many ports it waited for.
    struct ObservePortWait {
        ExchangeObserver* events;
        const http::HandlerNotes& notes;
        ~ObservePortWait() {
            if (events) events->portWaited(notes.portWait);
        }
    } observePortWait{settings.events, notes};

    // One wait for ports, however many are tried: a worker that could not be reached has
    // had no byte of the payment, so another may take it. None is tried once a
    // connection was made, for that worker may have paid.
    const auto portDeadline = Clock::now() + settings.limits.portWait;
    const auto executor = co_await asio::this_coro::executor;
    // Every port tried so far was unusable for this host's own reasons: the request is
    // turned away as unserved rather than as a worker's failure.
    bool onlyHostFaults = true;
    const auto turnedAwayUnsent = [&notes] { return endWith(notes, Ending::listenerFailed); };
    for (auto mode = TakeMode::first;; mode = TakeMode::retry) {
        const auto waitStart = Clock::now();
        PortLease lease = co_await settings.ports.take(portDeadline - waitStart, mode);
        notes.portWait += Clock::now() - waitStart;
        if (!lease) {
            // Known before the send that no worker could take it: nothing was paid, so a
            // balancer may give it to another host, as it may a request that found no port.
            if (lease.noWorkerListens()) {
                // Answered at once, to a client that may ask again at once: its line comes
                // at most once every few seconds, with a count of those held back, or a
                // host without workers floods its log.
                logShortage(settings.shortageLines,
                            std::string(traitsOf(Ending::noLiveWorker).line), notes.requestId);
                notes.outcome = traitsOf(Ending::noLiveWorker).accessName;
                co_return http::statusOnly(traitsOf(Ending::noLiveWorker).status);
            }
            if (mode == TakeMode::retry && onlyHostFaults) co_return turnedAwayUnsent();
            co_return endWith(notes,
                              mode == TakeMode::retry ? Ending::connectFailed : Ending::noFreePort);
        }
        const auto p = lease.port();
        notes.workerPort = p;
        // A client that left while it waited would have its payment made for no one.
        if (r.clientGone()) {
            logAbout(notes.requestId,
                     "the client left before its payment was sent; kestrune port {} goes back "
                     "unused",
                     p);
            notes.outcome = traitsOf(Ending::clientGone).accessName;
            // The lease gives the port back, as it was.
            co_return http::statusOnly(traitsOf(Ending::clientGone).status);
        }

        LateReplySink lateReplies;
        if (keyed) {
            // Recorded before the payment can reach the worker, with the port it goes to:
            // its reply then finds the key, here or in a later process.
            const auto tag = newPaymentTag();
            if (settings.portState) settings.portState->paymentTag(p, tag);
            // Taken apart from the test: GCC 12 miscompiles a negated co_await there.
            const bool recorded = co_await keyed->sending(p, tag);
            if (!recorded) {
                if (settings.portState) settings.portState->paymentTag(p, 0);
                co_return keyAnswer(notes, settings.events, KeyedAnswer::storeFailed, 503,
                            "idempotency_store_failed",
                                    "the idempotency store cannot be written: nothing was paid; "
                                    "retry later");
            }
            lateReplies = keyed->lateReplies(p, tag);
        }

        // The exchange runs on beside this handler: after a failure it keeps the port until
        // the worker is done with it, while the client gets its answer at once.
        auto responseHeaderCh = std::make_shared<ResponseHeaderCh>(executor);
        startExchange(executor, std::move(lease), std::move(body), responseHeaderCh, settings,
                      notes.requestId, std::move(lateReplies));
        auto report = co_await responseHeaderCh->take();
        if (!report) co_return http::statusOnly(traitsOf(Ending::exchangeFailed).status);
        if (keyed && report->unsent) keyed->notSent();
        if (keyed && !report->unsent) {
            if (report->ending == Ending::reply) {
                co_await keyed->replied(report->rBody);
            } else if (neverSent(*report)) {
                keyed->unsent();
            } else {
                keyed->gaveUp();
            }
        }
        const auto& ended = traitsOf(report->ending);
        notes.outcome = ended.accessName;
        notes.exchange += report->exchange;
        if (report->unsent) {
            body = std::move(*report->unsent);
            onlyHostFaults = onlyHostFaults && report->hostFault;
            // Only within the wait for a port: a connect that ran out of time, or failed
            // late, has used the request's time up, and another exchange now could outlast
            // the limits the client and a stop allow the request.
            if (!report->connectTimedOut && Clock::now() < portDeadline) continue;
            if (onlyHostFaults) co_return turnedAwayUnsent();
            // Told as a connect that failed; the access log keeps how the last try ended.
            logEnding(Ending::connectFailed, notes.requestId);
            co_return http::statusOnly(traitsOf(Ending::connectFailed).status);
        }
        if (report->ending != Ending::reply) co_return http::statusOnly(ended.status);
        http::Response response;
        // Lets the server name this reply if it cannot pass it on to the client.
        response.logContext =
            fmt::format("a reply of {} bytes from kestrune port {}", report->rBody.size(), p);
        response.body = std::move(report->rBody);
        response.charge = std::move(report->charge);
        co_return response;
    }
}

}  // namespace

http::Handler makeRelayHandler(const RelaySettings& settings) {
    return [settings](http::Request& r) -> asio::awaitable<http::Response> {
        return relayHandler(r, settings);
    };
}

}  // namespace relay
