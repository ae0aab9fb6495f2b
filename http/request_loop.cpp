#include "http/request_loop.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ostream.h>

#include "base/line_rate.hpp"
#include "base/log.hpp"
#include "http/connection.hpp"
#include "http/request_reader.hpp"
#include "http/request_trace.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::http {
namespace {

// How a request that routing settled ended; a handler's request says for itself.
RequestEnd routedEnd(const RouteDecision& decision) {
    switch (decision.kind) {
        case RouteDecision::Kind::badRequest: return RequestEnd::badRequest;
        case RouteDecision::Kind::notAllowed: return RequestEnd::notAllowed;
        case RouteDecision::Kind::redirect: return RequestEnd::redirect;
        case RouteDecision::Kind::handler: break;
    }
    return RequestEnd::handled;
}

// The response to a request that routing settles before any handler runs, and whether
// its connection may carry another request.
std::optional<Response> routedResponse(const RouteDecision& decision, bool& keepAlive) {
    switch (decision.kind) {
        case RouteDecision::Kind::badRequest:
            keepAlive = false;
            return statusOnly(400);
        case RouteDecision::Kind::notAllowed: {
            // Any 2xx to CONNECT would be taken for an open tunnel.
            keepAlive = false;
            auto response = statusOnly(405);
            response.headers.emplace_back("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
            return response;
        }
        case RouteDecision::Kind::redirect: {
            auto response = statusOnly(decision.status);
            response.headers.emplace_back("Location", decision.location);
            return response;
        }
        case RouteDecision::Kind::handler:
            break;
    }
    return std::nullopt;
}

// Serves one request whose first bytes have arrived. Returns whether the connection
// may carry another request.
asio::awaitable<bool> serveRequest(Connection& c, RequestReader& reader,
                                   Clock::time_point readDeadline, const ServerContext& server) {
    const auto& settings = server.settings;
    c.startReading(readDeadline);
    const auto head = co_await reader.readHead();
    if (head.kind == HeadResult::Kind::ended) co_return false;
    RequestTrace trace(c, reader, settings, server.control);
    if (head.kind == HeadResult::Kind::refused) {
        // Answered, and the connection ended: whatever follows the head on the wire cannot
        // be trusted to start a new request.
        auto refusal = statusOnly(head.status);
        trace.stamp(refusal);
        const ResponseFraming framing;
        std::size_t sent = 0;
        const bool whole =
            co_await writeResponse(c, refusal, framing, Clock::now() + settings.writeTimeout, &sent);
        trace.end(reader, refusal, Delivery{whole, sent}, RequestEnd::refused);
        if (whole) co_await c.lingerClose();
        co_return false;
    }
    reader.setDeadlines(readDeadline, settings.handlerTimeout);

    bool keepAlive = reader.keepAlive();
    const auto decision = route(reader.method(), reader.target());
    auto response = routedResponse(decision, keepAlive);
    const RequestEnd how = routedEnd(decision);
    bool toldGone = false;
    if (!response) {
        Request request(reader, trace.notes(), c);
        response = co_await server.handler(request);
        toldGone = request.toldClientGone();
    }
    trace.stamp(*response);
    c.stopWatchingClient();
    if (toldGone && response->logContext.empty()) {
        // The handler knew the client gone and said so: nothing can reach it, and a
        // response that carries nothing to pass on needs no line of its own.
        trace.end(reader, *response, Delivery{}, how, true);
        co_return false;
    }
    // A client that reset is gone. One that only ended its stream may have sent further
    // requests before it did: those are still answered, and then the stream's end
    // closes the connection.
    if (c.clientEnd() == Connection::ClientEnd::reset) keepAlive = false;
    // A body left unread, or read in part, would be taken for the next request.
    if (!reader.bodyConsumed()) keepAlive = false;
    // A stopping server answers what it has begun and takes no further request.
    if (server.control.stopping()) keepAlive = false;
    // An HTTP/1.0 peer may not have framed its chunked body as we read it.
    if (reader.version() < 11 && reader.chunked()) keepAlive = false;

    // The write limit runs from the moment the response is ready: a response that took its
    // handler long, within the handler's own bounds, reaches a client that is still there.
    const ResponseFraming framing{reader.version(), reader.method() == "HEAD", keepAlive,
                                  settings.readTimeout};
    std::size_t sent = 0;
    const bool whole =
        co_await writeResponse(c, *response, framing, Clock::now() + settings.writeTimeout, &sent);
    trace.end(reader, *response, Delivery{whole, sent, framing.headOnly}, how);
    if (!whole) co_return false;
    response.reset();  // the response and its share of the budget are done with
    // Whatever the client sent after this request (pipelined, or the rest of an unread
    // body) must not turn the close into a reset that destroys this response.
    if (!keepAlive) co_await c.lingerClose();
    co_return keepAlive;
}

// TLS handshake failures can come thousands of times a second (a scan, a flood, a
// balancer with the wrong certificate): one line per interval, with a count held back.
constexpr auto handshakeLineInterval = std::chrono::seconds(5);

// The TLS handshake of a new connection, within its first request's read limit. False:
// the connection ends, told and counted unless a stop closed it.
asio::awaitable<bool> handshake(Connection& c, const ServerContext& server) {
    const auto& settings = server.settings;
    // OpenSSL reads and writes the descriptor itself: it must never block the loop.
    boost::system::error_code ec;
    c.socket().non_blocking(true, ec);
    if (ec) co_return false;
    // OpenSSL takes its buffers at its first step: a connection that has sent nothing yet
    // (a balancer's TCP check, a crowd of idle connections) holds none of them.
    // One closed by its deadline before it sent anything is such a probe, told and counted
    // as none.
    if (auto [closed] = co_await c.socket().async_wait(tcp::socket::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
        closed) {
        co_return false;
    }
    // OpenSSL's share of a handshake in progress is charged as an unfinished head's bytes
    // are, until the handshake ends; an idle connection then holds little of it.
    MemoryCharge charge(settings.budget);
    net::HandshakeResult result;
    if (charge.holdOutsideReserve(net::tlsHandshakeMemory) != MemoryCharge::Grow::ok) {
        result = {false, false, net::HandshakeFailure::noMemory, net::tlsHandshakeShortage};
    } else {
        auto session = settings.tls->newSession(c.socket().native_handle());
        if (!session) co_return false;  // no memory for it: this host's shortage, not the client's
        c.setTls(std::move(session));
        result = co_await net::tlsAccept(c.tls(), c.socket(), charge, settings.tls->files().handshakeLimit());
    }
    if (result.ok) co_return true;
    if (result.silent) co_return false;
    if (result.why == net::HandshakeFailure::noMemory && c.socket().is_open()) {
        net::tlsRefuseForShortage(c.socket().native_handle());
    }
    if (!c.socket().is_open()) {
        // Closed by its deadline, or by a stop or a listener at its cap (the client's
        // place given to another: nothing to tell of).
        if (Clock::now() < c.deadline()) co_return false;
        result.why = net::HandshakeFailure::timeout;
        result.detail = "the read limit passed";
    }
    if (auto* observer = settings.observer) {
        observer->tlsHandshakeFailed(net::handshakeFailureLabel(result.why));
    }
    static LineRate lines(handshakeLineInterval);
    if (const auto held = lines.admit(Clock::now())) {
        const auto peer = c.socket().is_open() ? c.socket().remote_endpoint(ec) : tcp::endpoint{};
        logf("http: TLS handshake{} failed: {}{}",
             ec || peer.port() == 0 ? std::string() : fmt::format(" with {}", fmt::streamed(peer)),
             result.detail,
             *held == 0 ? std::string() : fmt::format(" ({} more since the last such line)", *held));
    }
    co_return false;
}

}  // namespace

// Idle connections are the common case under load, so a connection waiting for a
// request holds only its socket, its timer, its reader's empty state and this frame.
asio::awaitable<void> serveConnection(tcp::socket socket, ServerContext server) {
    const auto& settings = server.settings;
    auto connection = std::make_shared<Connection>(std::move(socket));
    Connection::watchDeadline(connection);
    struct Finish {
        Connection& c;
        ConnectionSet& set;
        ~Finish() {
            set.remove(c);
            c.finish();
        }
    } finish{*connection, server.connections};
    Connection& c = *connection;
    server.connections.add(c);
    RequestReader reader(c, settings);
    // The first request must arrive within the first-request limit of the accept; a later
    // one within the read timeout of its first bytes, after at most that long idle.
    auto readDeadline = Clock::now() + (settings.firstRequestTimeout != Clock::duration::zero()
                                            ? settings.firstRequestTimeout
                                            : settings.readTimeout);
    for (bool firstRequest = true;; firstRequest = false) {
        // A connection accepted before a stop still gets its first request served.
        if (!firstRequest && server.control.stopping()) {
            co_await c.lingerClose();
            co_return;
        }
        const auto now = Clock::now();
        c.startReading(firstRequest ? readDeadline : now + settings.readTimeout);
        server.connections.startedWaiting(c, now, !firstRequest);
        if (firstRequest && settings.tls && !co_await handshake(c, server)) {
            ConnectionSet::stoppedWaiting(c);
            co_return;
        }
        const bool arrived = co_await reader.awaitRequest();
        ConnectionSet::stoppedWaiting(c);
        if (!arrived) co_return;
        if (!firstRequest) readDeadline = Clock::now() + settings.readTimeout;
        if (!co_await serveRequest(c, reader, readDeadline, server)) co_return;
    }
}

}  // namespace relay::http
