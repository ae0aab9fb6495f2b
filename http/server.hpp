#pragma once
// The HTTP/1.1 front end: one coroutine per client connection, requests on a
// connection served one after another, read and write deadlines per request.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

#include "base/memory_budget.hpp"
#include "net/event_loops.hpp"
#include "net/tls.hpp"
#include "http/clock.hpp"
#include "http/handler.hpp"
#include "http/server_control.hpp"
#include "http/server_observer.hpp"

namespace relay::http {

struct ServerSettings {
    Clock::duration readTimeout = std::chrono::seconds(10);
    // From the accept to the end of the first request; zero: the read timeout.
    Clock::duration firstRequestTimeout{};
    // From the moment the response is ready.
    Clock::duration writeTimeout = std::chrono::seconds(10);
    // From the end of the request body to the response, a bound against a handler fault:
    // handlers bound their own waits.
    Clock::duration handlerTimeout = std::chrono::seconds(60);
    std::size_t headerLimit = 1 << 20;
    // Request bodies are charged here; none: no limit.
    MemoryBudget* budget = nullptr;
    // Told of every connection and request; none: no one.
    ServerObserver* observer = nullptr;
    // Every response names its request by X-Request-Id: the client's own, or a fresh one.
    bool requestIds = false;
    // Whether the accept loop makes socket records ahead of a crowd (see listener.cpp), and
    // the most descriptors the rest of the process may hold besides client connections
    // (the handlers' own sockets and files, other listeners): the sockets it opens for the
    // records must never take a descriptor that a handler needs.
    bool socketRecordsAhead = false;
    std::size_t descriptorsElsewhere = 0;
    // The most connections served at once (0: no cap), so that the descriptors the rest
    // of the process needs stay free. At the cap, while new connections wait in the
    // kernel's listen queue (where they hold none of this process's descriptors), idle
    // ones are closed to let them in: those waiting for their first or next request with
    // nothing of it read, the longest idle first. Those with a request under way are never
    // closed for it; while all are, new connections wait in the queue until one closes.
    std::size_t connectionLimit = 0;
    // Every connection speaks TLS on the context current at its accept; none: plain HTTP.
    // The handshake runs within the first request's read limit, and the connection counts
    // as idle while it has not ended (a stop, or a listener at its cap, may close it).
    const net::TlsContext* tls = nullptr;
};

// Accepts connections until the stop, each served on the next event loop, up to
// `settings.connectionLimit` at once (idle ones making way for new ones there). Accept errors (such as running out of descriptors)
// are retried after a back-off and logged at most once every few seconds, with a count of
// those not logged.
//
// The stop is graceful: the accept loop ends, connections waiting between requests are
// closed, and every request already under way (or a first request not yet read) is
// served to its end, its response marked `Connection: close`. Every connection counts in
// `control` while it is open.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, net::EventLoops& loops,
                                   Handler handler, ServerSettings settings,
                                   ServerControl& control);

}  // namespace relay::http
