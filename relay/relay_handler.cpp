#include "relay/relay_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "log.hpp"
#include "relay/worker_exchange.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace relay {
namespace {

constexpr auto portWait = 1s;
// Sending to a worker that has stopped reading must not hold its port for ever.
constexpr auto sendBoundFloor = 10s;

std::chrono::steady_clock::duration seconds(std::int64_t count) {
    // Far beyond any real wait, and small enough never to overflow a time point.
    constexpr std::int64_t longest = 10LL * 365 * 24 * 3600;
    return std::chrono::seconds(std::clamp<std::int64_t>(count, 0, longest));
}

// The hand-off of the collector's status to its handler. Handler and collector run
// on the same single-threaded executor, so a report is handed over only while the
// handler is waiting; with no taker it is dropped and the collector never blocks.
class ResponseHeaderCh {
public:
    explicit ResponseHeaderCh(asio::any_io_executor executor) : wake_(std::move(executor)) {}

    void offer(int status) {
        if (!waiting_ || report_) return;
        report_ = status;
        wake_.cancel();
    }

    // A report, or nothing when `bound` runs out first (at once for 0).
    asio::awaitable<std::optional<int>> take(std::chrono::steady_clock::duration bound) {
        if (bound <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
        waiting_ = true;
        wake_.expires_after(bound);
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        waiting_ = false;
        co_return report_;
    }

private:
    asio::steady_timer wake_;
    std::optional<int> report_;
    bool waiting_ = false;
};

// What the handler shares with its collector. Everything here lives on the request's
// executor; the collector keeps it alive for as long as it runs.
struct ReplyLeg {
    ReplyLeg(asio::any_io_executor executor, std::int64_t port, http::ResponseWriter& writer)
        : ln(executor), rConn(executor), responseHeaderCh(executor), drainBound(executor), p(port),
          w(&writer) {}

    // Declared first so that it outlives the listener: the port goes back to the pool
    // only once nothing listens on its reply port any more.
    PortLease drainedLease;
    tcp::acceptor ln;
    tcp::socket rConn;
    ResponseHeaderCh responseHeaderCh;
    asio::steady_timer drainBound;
    std::int64_t p;
    http::ResponseWriter* w;  // null once the handler has returned
    bool draining = false;
};

void closeReplyLeg(ReplyLeg& leg) {
    error_code ignored;
    leg.ln.close(ignored);
    leg.rConn.close(ignored);
}

// Ends the reply leg when the handler returns: the collector can no longer reach the
// response of a request that has ended, and unless the leg was left to drain a late
// reply, the listener is closed and a reply still being read is abandoned.
struct ReplyLegCloser {
    ReplyLeg& leg;
    ~ReplyLegCloser() {
        leg.w = nullptr;
        if (!leg.draining) closeReplyLeg(leg);
    }
};

// A worker serves one request at a time, so the reply to a request the relay gave up on
// may still come, and would come to whichever request holds the port next: it would be
// taken for that request's reply. The timed-out leg therefore keeps the port and its
// listener until the late reply has arrived and been discarded, or until `bound` has
// passed; only then does the port go back to the pool.
void drainLateReply(const std::shared_ptr<ReplyLeg>& leg, PortLease lease,
                    std::chrono::steady_clock::duration bound) {
    leg->draining = true;
    leg->drainedLease = std::move(lease);
    leg->drainBound.expires_after(bound);
    leg->drainBound.async_wait([weak = std::weak_ptr<ReplyLeg>(leg)](const error_code& ec) {
        if (ec) return;
        if (auto l = weak.lock()) closeReplyLeg(*l);
    });
}

asio::awaitable<void> collectReply(std::shared_ptr<ReplyLeg> leg) {
    if (auto ec = co_await acceptReply(leg->ln, leg->rConn, leg->p)) {
        logLine("could not open connection on listener");
        leg->responseHeaderCh.offer(500);
        co_return;
    }
    std::string rBody;
    if (auto ec = co_await readReply(leg->rConn, rBody)) {
        logLine("could not read response body");
        leg->responseHeaderCh.offer(500);
        co_return;
    }
    error_code ignored;
    leg->rConn.close(ignored);
    if (leg->draining) {
        logf("discarded a late reply of {} bytes from kestrune port {}", rBody.size(), leg->p);
        co_return;
    }
    if (leg->w == nullptr || !leg->w->write(std::move(rBody))) {
        logLine("could not write response body into http response");
        leg->responseHeaderCh.offer(500);
        co_return;
    }
    leg->responseHeaderCh.offer(200);
}

}  // namespace

asio::awaitable<void> relayHandler(http::ResponseWriter& w, http::Request& r,
                                   const RelaySettings& settings) {
    auto body = co_await r.readBody();
    if (!body) {
        logLine("failed to read body");
        w.writeHeader(500);
        co_return;
    }

    PortLease lease = co_await settings.ports.take(portWait);
    if (!lease) {
        logLine("resources are exhausted");
        w.writeHeader(503);
        co_return;
    }
    const std::int64_t p = lease.port();

    const auto executor = co_await asio::this_coro::executor;
    auto leg = std::make_shared<ReplyLeg>(executor, p, w);
    // Declared after the lease, so the listener is closed before the port goes back.
    ReplyLegCloser closer{*leg};

    if (auto ec = openReplyListener(leg->ln, p)) {
        logLine("could not open response listener");
        w.writeHeader(500);
        co_return;
    }

    const auto sendBound = std::max<std::chrono::steady_clock::duration>(
        seconds(settings.timeout), sendBoundFloor);
    tcp::socket conn(executor);
    {
        Watchdog watchdog(conn, sendBound);
        if (auto ec = co_await connectWorker(conn, p)) {
            logLine("failed to connect to kestrune");
            w.writeHeader(500);
            co_return;
        }
        if (auto ec = co_await sendRequest(conn, *body)) {
            logLine("failed to write body to kestrune");
            w.writeHeader(500);
            co_return;
        }
    }

    asio::co_spawn(executor, collectReply(leg), asio::detached);
    const auto replyWait = seconds(settings.timeout);
    if (auto status = co_await leg->responseHeaderCh.take(replyWait)) {
        // A 200 means the reply is already in the response.
        if (*status != 200) w.writeHeader(*status);
        co_return;
    }
    logf("kestrune failed to return to us in {} seconds, releasing port {}", settings.timeout, p);
    w.writeHeader(500);
    if (replyWait > std::chrono::steady_clock::duration::zero()) {
        drainLateReply(leg, std::move(lease), replyWait);
    }
}

http::Handler makeRelayHandler(PortPool& ports, std::int64_t timeout) {
    return [settings = RelaySettings{ports, timeout}](http::ResponseWriter& w,
                                                      http::Request& r) -> asio::awaitable<void> {
        return relayHandler(w, r, settings);
    };
}

}  // namespace relay
