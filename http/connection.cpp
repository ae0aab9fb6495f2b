// One client connection: its requests one after another, each routed, handled and
// answered within the read and write limits.
#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <unordered_set>

#include "http/request_reader.hpp"
#include "http/router.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::http {

namespace {

// This thread's open connections: each connection lives on one event loop's thread.
thread_local std::unordered_set<Connection*> connectionsHere;

}  // namespace

void closeIdleConnectionsHere() {
    for (auto* c : connectionsHere) {
        if (!c->idle) continue;
        boost::system::error_code ignored;
        c->socket.close(ignored);  // its wait for a request ends at once
    }
}

void Connection::watchClient() {
    if (watching || clientEnd != ClientEnd::open) return;
    watching = true;
    clientSentMore = false;
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                               generation = watchGeneration](
                                                  const boost::system::error_code& ec) {
        // A watch stopped for an earlier request may complete after the next one began.
        if (generation != self->watchGeneration) return;
        self->watching = false;
        if (ec || self->finished) return;
        char byte = 0;
        const auto n =
            ::recv(self->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            // The next request, or part of it: the client may still end before the
            // response, which the response's writer checks for.
            self->clientSentMore = true;
            return;
        }
        if (n == 0) {
            self->clientEnd = ClientEnd::ended;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            self->watchClient();
        } else {
            self->clientEnd = ClientEnd::reset;
        }
    });
}

void Connection::stopWatchingClient() {
    if (!watching) return;
    watching = false;
    ++watchGeneration;
    boost::system::error_code ignored;
    socket.cancel(ignored);
}

asio::awaitable<void> watchDeadline(std::shared_ptr<Connection> c) {
    while (!c->finished) {
        if (c->deadline <= Clock::now()) {
            boost::system::error_code ignored;
            if (c->onExpiry == Connection::OnExpiry::reset) {
                c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
            }
            if (c->onExpiry != Connection::OnExpiry::stopReading) {
                c->socket.close(ignored);  // pending operations end with an error
                co_return;
            }
            // Reading ends here; the connection stays open for the answer, and the
            // server sets the next deadline.
            c->readsStopped = true;
            c->socket.cancel(ignored);
            c->deadline = Clock::time_point::max();
        }
        c->armed = c->deadline;
        c->timer.expires_at(c->deadline);
        co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

namespace {

constexpr auto lingerTime = std::chrono::seconds(2);
constexpr std::size_t lingerBytes = 16 << 20;

// Closing a socket with request bytes still unread resets the connection, and the reset
// can destroy the response before the client has read it: a client turned away in the
// middle of its upload would see a broken connection instead of its 413 or 503. So the
// rest of the request is read and dropped for a moment, within bounds, before the close.
asio::awaitable<void> closeAfterUnreadRequest(Connection& c) {
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.expiresAt(Clock::now() + lingerTime);
    std::array<char, 16 * 1024> sink;
    for (std::size_t dropped = 0; dropped < lingerBytes;) {
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        dropped += n;
    }
}

// Answers a request that cannot be served and ends the connection: whatever follows
// it on the wire cannot be trusted to start a new request.
asio::awaitable<void> refuse(Connection& c, int status, Clock::time_point deadline) {
    ResponseWriter w;
    w.writeHeader(status);
    if (co_await writeResponse(c, w, ResponseFraming{}, deadline)) {
        co_await closeAfterUnreadRequest(c);
    }
}

// Serves one request whose first bytes have arrived. Returns whether the connection
// may carry another request.
asio::awaitable<bool> serveRequest(Connection& c, RequestReader& reader,
                                   Clock::time_point readDeadline, const Handler& handler,
                                   const ServerSettings& settings) {
    c.expiresAt(readDeadline);
    const auto head = co_await reader.readHead();
    if (head.kind == HeadResult::Kind::ended) co_return false;
    if (head.kind == HeadResult::Kind::refused) {
        co_await refuse(c, head.status, Clock::now() + settings.writeTimeout);
        co_return false;
    }
    reader.setDeadlines(readDeadline, settings.handlerTimeout);

    ResponseWriter w;
    bool keepAlive = reader.keepAlive();
    const auto decision = route(reader.method(), reader.target());
    switch (decision.kind) {
        case RouteDecision::Kind::badRequest:
            w.writeHeader(400);
            keepAlive = false;
            break;
        case RouteDecision::Kind::notAllowed:
            // Any 2xx to CONNECT would be taken for an open tunnel.
            w.setHeader("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
            w.writeHeader(405);
            keepAlive = false;
            break;
        case RouteDecision::Kind::redirect:
            w.setHeader("Location", decision.location);
            w.writeHeader(decision.status);
            break;
        case RouteDecision::Kind::handler: {
            Request request(reader);
            co_await handler(w, request);
            break;
        }
    }
    w.finish();
    c.stopWatchingClient();
    // A client that reset is gone. One that only ended its stream may have sent further
    // requests before it did: those are still answered, and then the stream's end
    // closes the connection.
    if (c.clientEnd == Connection::ClientEnd::reset) keepAlive = false;
    // A body left unread, or read in part, would be taken for the next request.
    if (!reader.bodyConsumed()) keepAlive = false;
    // A stopping server answers what it has begun and takes no further request.
    if (stopping()) keepAlive = false;
    // An HTTP/1.0 peer may not have framed its chunked body as we read it.
    if (reader.version() < 11 && reader.chunked()) keepAlive = false;

    // The write limit runs from the moment the response is ready: a reply that came within
    // the relay's wait reaches a client that is still there, however long it took.
    const ResponseFraming framing{reader.version(), reader.method() == "HEAD", keepAlive,
                                  settings.readTimeout};
    if (!co_await writeResponse(c, w, framing, Clock::now() + settings.writeTimeout)) {
        co_return false;
    }
    w = ResponseWriter{};  // the reply and its share of the budget are done with
    // Whatever the client sent after this request (pipelined, or the rest of an unread
    // body) must not turn the close into a reset that destroys this response.
    if (!keepAlive) co_await closeAfterUnreadRequest(c);
    co_return keepAlive;
}

}  // namespace

// Idle connections are the common case under load, so a connection waiting for a
// request holds only its socket, its timer, its reader's empty state and this frame.
asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler,
                                      const ServerSettings& settings) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(connection->socket.get_executor(), watchDeadline(connection), asio::detached);
    struct Finish {
        Connection& c;
        ~Finish() {
            connectionsHere.erase(&c);
            c.finish();
        }
    } finish{*connection};
    Connection& c = *connection;
    connectionsHere.insert(&c);
    RequestReader reader(c, settings);
    // The first request must arrive within the read timeout of the accept; a later one
    // within the read timeout of its first bytes, after at most that long idle.
    auto readDeadline = Clock::now() + settings.readTimeout;
    for (bool firstRequest = true;; firstRequest = false) {
        // A connection accepted before a stop still gets its first request served.
        if (!firstRequest && stopping()) {
            co_await closeAfterUnreadRequest(c);
            co_return;
        }
        c.expiresAt(firstRequest ? readDeadline : Clock::now() + settings.readTimeout);
        c.idle = !firstRequest;
        const bool arrived = co_await reader.awaitRequest();
        c.idle = false;
        if (!arrived) co_return;
        if (!firstRequest) readDeadline = Clock::now() + settings.readTimeout;
        if (!co_await serveRequest(c, reader, readDeadline, handler, settings)) co_return;
    }
}

}  // namespace relay::http
