#include "relay/relay_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

#include "base/log.hpp"
#include "relay/exchange.hpp"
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

}  // namespace

asio::awaitable<http::Response> relayHandler(http::Request& r, const RelaySettings& settings) {
    auto& notes = r.notes();
    auto read = co_await r.readBody();
    if (!read.body) {
        // Bodies share one memory budget: when others hold it, this one waits its turn
        // like a request that finds no free worker.
        co_return endWith(notes, endingOf(read.failure));
    }
    notes.bytesIn = read.body->bytes.size();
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
    auto body = std::move(*read.body);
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

        // The exchange runs on beside this handler: after a failure it keeps the port until
        // the worker is done with it, while the client gets its answer at once.
        auto responseHeaderCh = std::make_shared<ResponseHeaderCh>(executor);
        startExchange(executor, std::move(lease), std::move(body), responseHeaderCh, settings,
                      notes.requestId);
        auto report = co_await responseHeaderCh->take();
        if (!report) co_return http::statusOnly(traitsOf(Ending::exchangeFailed).status);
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

http::Handler makeRelayHandler(const RelaySettings& settings) {
    return [settings](http::Request& r) -> asio::awaitable<http::Response> {
        return relayHandler(r, settings);
    };
}

}  // namespace relay
