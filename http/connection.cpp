// One client connection: its requests one after another, each routed, handled and
// answered within the read and write limits.
#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>

#include "net/listen_socket.hpp"
#include "http/request_reader.hpp"
#include "http/router.hpp"
#include "base/log.hpp"
#include "ops/access_log.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::http {

void ConnectionSet::closeIdle() {
    for (auto* c : members) {
        if (!c->idle) continue;
        boost::system::error_code ignored;
        c->socket.close(ignored);  // its wait for a request ends at once
    }
}

std::vector<Clock::time_point> ConnectionSet::longestWaiting(std::size_t count) const {
    std::vector<Clock::time_point> since;
    for (auto it = waiting.begin(); it != waiting.end() && since.size() < count; ++it) {
        if (it->socket.is_open()) since.push_back(it->waitingSince);
    }
    return since;
}

std::size_t ConnectionSet::closeLongestWaiting(std::size_t count) {
    std::size_t closed = 0;
    for (auto it = waiting.begin(); it != waiting.end() && closed < count;) {
        auto& c = *it;
        if (!c.socket.is_open()) {  // closed already (by a stop), its wait not yet ended
            ++it;
            continue;
        }
        // Bytes there that the wait has not yet been woken for: a request is arriving.
        char byte = 0;
        const auto n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            ++it;
            continue;
        }
        it = waiting.erase(it);
        boost::system::error_code ignored;
        c.socket.close(ignored);  // its wait for a request ends at once
        ++closed;
    }
    return closed;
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

bool Request::clientGone() {
    auto& c = connection_;
    // While the watch waits, it knows: a reset wakes it at once. Once it has stood down
    // (the client sent more, or ended its stream), the kernel is asked, without reading:
    // a reset leaves the socket closed with an error, an end of stream does not.
    if (!c.watching && c.clientEnd != Connection::ClientEnd::reset && c.socket.is_open()) {
        pollfd look{c.socket.native_handle(), 0, 0};
        if (poll(&look, 1, 0) == 1 && (look.revents & (POLLERR | POLLHUP)) != 0) {
            c.clientEnd = Connection::ClientEnd::reset;
        }
    }
    toldGone_ = c.clientEnd == Connection::ClientEnd::reset;
    return toldGone_;
}

// A handler rather than a coroutine: an idle connection's deadline then costs one pending
// wait, not the frames of a coroutine of its own.
void watchDeadline(std::shared_ptr<Connection> c) {
    if (c->finished) return;
    if (c->deadline <= Clock::now()) {
        boost::system::error_code ignored;
        if (c->onExpiry == Connection::OnExpiry::reset) {
            c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        if (c->onExpiry != Connection::OnExpiry::stopReading) {
            c->socket.close(ignored);  // pending operations end with an error
            return;
        }
        // Reading ends here; the connection stays open for the answer, and the
        // server sets the next deadline.
        c->readsStopped = true;
        c->socket.cancel(ignored);
        c->deadline = Clock::time_point::max();
    }
    c->armed = c->deadline;
    auto& timer = c->timer;
    timer.expires_at(c->deadline);
    timer.async_wait([c = std::move(c)](const boost::system::error_code&) mutable {
        watchDeadline(std::move(c));
    });
}

namespace {

// After the client ended its stream, a written response may still find it gone: its host
// answers the bytes with a reset instead of acknowledging them. Waits, within
// `deadline`, for one or the other; true once the client's host has acknowledged all.
asio::awaitable<bool> acknowledged(Connection& c, Clock::time_point deadline) {
    asio::steady_timer pause(c.socket.get_executor());
    // On loopback the answer comes at once; a client slow to read is asked less often.
    auto interval = std::chrono::milliseconds(1);
    for (;;) {
        // The deadline closes the socket: its number may by then be another connection's.
        if (!c.socket.is_open()) co_return false;
        const int fd = c.socket.native_handle();
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) co_return false;
        if (info.tcpi_state == TCP_CLOSE) co_return false;
        int unacknowledged = 0;
        if (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) co_return true;
        if (Clock::now() >= deadline) co_return false;
        pause.expires_at(std::min(deadline, Clock::now() + interval));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        interval = std::min(interval * 2, std::chrono::milliseconds(200));
    }
}

// Whether the client has ended its stream since it last sent: a pipelining client the
// watch could not follow.
bool endedSince(Connection& c) {
    pollfd wait{c.socket.native_handle(), POLLRDHUP, 0};
    return poll(&wait, 1, 0) == 1 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

constexpr auto lingerTime = std::chrono::seconds(2);
constexpr std::size_t lingerBytes = 16 << 20;

// Drops what has arrived without waiting, through an array on the thread's stack: a
// connection on its way out holds no buffer in its frame. How many bytes went; none with
// `ended` set: the stream ended or broke.
std::size_t dropArrived(tcp::socket& socket, bool& ended) {
    std::array<char, 16 * 1024> sink;
    std::size_t dropped = 0;
    for (;;) {
        const auto n = ::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            if (dropped >= lingerBytes) return dropped;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return dropped;
    }
}

// Closing a socket with request bytes still unread resets the connection, and the reset
// can destroy the response before the client has read it: a client turned away in the
// middle of its upload would see a broken connection instead of its 413 or 503. So the
// rest of the request is read and dropped for a moment, within bounds, before the close.
asio::awaitable<void> closeAfterUnreadRequest(Connection& c) {
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.expiresAt(Clock::now() + lingerTime);
    for (std::size_t dropped = 0; dropped < lingerBytes;) {
        auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec || !c.socket.is_open()) break;
        bool ended = false;
        dropped += dropArrived(c.socket, ended);
        if (ended) break;
    }
}

// What the metrics and the access log learn of one request, from its head to its
// response, and the id that names it to the client.
struct RequestTrace {
    RequestTrace(Connection& c, const RequestReader& reader, const ServerContext& server)
        : server(server) {
        const auto& settings = server.settings;
        if (settings.requestIds) {
            id = ops::requestIdFor(reader.headParsed() ? reader.field("X-Request-Id")
                                                       : std::nullopt);
        }
        if (settings.accessLog) {
            boost::system::error_code ec;
            const auto peer = c.socket.remote_endpoint(ec);
            if (!ec) {
                const auto address = net::unmapped(peer.address());
                client = address.is_v6()
                             ? fmt::format("[{}]:{}", address.to_string(), peer.port())
                             : fmt::format("{}:{}", address.to_string(), peer.port());
            }
        }
    }

    void stamp(Response& response) const {
        if (!id.empty()) response.headers.emplace_back("X-Request-Id", id);
    }

    // The response has been written, whole or not; `outcome` tells what ended the request
    // when the handler did not.
    // `toldGone`: the handler learnt that the client had gone, and said so in its own
    // outcome, before the response was made.
    void end(const RequestReader& reader, const Response& response, bool whole,
             std::size_t sent, std::string_view outcome, bool headOnly = false,
             bool toldGone = false) const {
        const auto& settings = server.settings;
        const auto total = Clock::now() - start;
        server.control.requestServed();
        const bool carriedReply = !response.logContext.empty();
        // Its reply went nowhere: the response to HEAD has no body.
        const bool headDropped = whole && headOnly && carriedReply && !response.body.empty();
        if (auto* metrics = settings.metrics) {
            metrics->responseWritten(response.status);
            metrics->requestEnded(total);
            if (!whole && carriedReply) metrics->replyUndelivered(ops::Undelivered::cutOff);
            if (headDropped) metrics->replyUndelivered(ops::Undelivered::headRequest);
        }
        if (!settings.accessLog) return;
        if (!notes.outcome.empty()) outcome = notes.outcome;
        if (!whole && !toldGone) outcome = "cut_off";
        if (headDropped) outcome = "head_request";
        const bool parsed = reader.headParsed();
        ops::AccessRecord record;
        record.requestId = id;
        record.client = client;
        record.method = parsed ? reader.method() : std::string_view{};
        record.path = parsed ? reader.target() : std::string_view{};
        record.status = response.status;
        record.bytesIn = notes.bytesIn;
        record.bytesOut = sent;
        record.workerPort = notes.workerPort;
        record.portWait = notes.portWait;
        record.exchange = notes.exchange;
        record.total = total;
        record.outcome = outcome;
        logAccessLine(ops::accessLine(record));
    }

    const ServerContext& server;
    const Clock::time_point start = Clock::now();
    std::string id;
    std::string client;
    HandlerNotes notes;
};

// What ended a request that routing settled, for the access log; a handler's request
// says for itself.
std::string_view routedOutcome(const RouteDecision& decision) {
    switch (decision.kind) {
        case RouteDecision::Kind::badRequest: return "bad_request";
        case RouteDecision::Kind::notAllowed: return "not_allowed";
        case RouteDecision::Kind::redirect: return "redirect";
        case RouteDecision::Kind::handler: break;
    }
    return "handler";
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
    c.expiresAt(readDeadline);
    const auto head = co_await reader.readHead();
    if (head.kind == HeadResult::Kind::ended) co_return false;
    RequestTrace trace(c, reader, server);
    if (head.kind == HeadResult::Kind::refused) {
        // Answered, and the connection ended: whatever follows the head on the wire cannot
        // be trusted to start a new request.
        auto refusal = statusOnly(head.status);
        trace.stamp(refusal);
        const ResponseFraming framing;
        std::size_t sent = 0;
        const bool whole =
            co_await writeResponse(c, refusal, framing, Clock::now() + settings.writeTimeout, &sent);
        trace.end(reader, refusal, whole, sent, "refused");
        if (whole) co_await closeAfterUnreadRequest(c);
        co_return false;
    }
    reader.setDeadlines(readDeadline, settings.handlerTimeout);

    bool keepAlive = reader.keepAlive();
    const auto decision = route(reader.method(), reader.target());
    auto response = routedResponse(decision, keepAlive);
    std::string_view outcome = routedOutcome(decision);
    bool toldGone = false;
    if (!response) {
        Request request(reader, trace.notes, c);
        response = co_await server.handler(request);
        toldGone = request.toldClientGone();
    }
    trace.stamp(*response);
    c.stopWatchingClient();
    if (toldGone && response->logContext.empty()) {
        // The handler knew the client gone and said so: nothing can reach it, and a
        // response that carries nothing to pass on needs no line of its own.
        trace.end(reader, *response, false, 0, outcome, false, true);
        co_return false;
    }
    // A client that reset is gone. One that only ended its stream may have sent further
    // requests before it did: those are still answered, and then the stream's end
    // closes the connection.
    if (c.clientEnd == Connection::ClientEnd::reset) keepAlive = false;
    // A body left unread, or read in part, would be taken for the next request.
    if (!reader.bodyConsumed()) keepAlive = false;
    // A stopping server answers what it has begun and takes no further request.
    if (server.control.stopping()) keepAlive = false;
    // An HTTP/1.0 peer may not have framed its chunked body as we read it.
    if (reader.version() < 11 && reader.chunked()) keepAlive = false;

    // The write limit runs from the moment the response is ready: a reply that came within
    // the relay's wait reaches a client that is still there, however long it took.
    const ResponseFraming framing{reader.version(), reader.method() == "HEAD", keepAlive,
                                  settings.readTimeout};
    std::size_t sent = 0;
    const bool whole =
        co_await writeResponse(c, *response, framing, Clock::now() + settings.writeTimeout, &sent);
    trace.end(reader, *response, whole, sent, outcome, framing.headOnly);
    if (!whole) co_return false;
    response.reset();  // the reply and its share of the budget are done with
    // Whatever the client sent after this request (pipelined, or the rest of an unread
    // body) must not turn the close into a reset that destroys this response.
    if (!keepAlive) co_await closeAfterUnreadRequest(c);
    co_return keepAlive;
}

}  // namespace

// Idle connections are the common case under load, so a connection waiting for a
// request holds only its socket, its timer, its reader's empty state and this frame.
asio::awaitable<void> serveConnection(tcp::socket socket, ServerContext server) {
    const auto& settings = server.settings;
    auto connection = std::make_shared<Connection>(std::move(socket));
    watchDeadline(connection);
    struct Finish {
        Connection& c;
        ConnectionSet& set;
        ~Finish() {
            ConnectionSet::stoppedWaiting(c);
            set.members.erase(&c);
            c.finish();
        }
    } finish{*connection, server.connections};
    Connection& c = *connection;
    server.connections.members.insert(&c);
    RequestReader reader(c, settings);
    // The first request must arrive within the first-request limit of the accept; a later
    // one within the read timeout of its first bytes, after at most that long idle.
    auto readDeadline = Clock::now() + (settings.firstRequestTimeout != Clock::duration::zero()
                                            ? settings.firstRequestTimeout
                                            : settings.readTimeout);
    for (bool firstRequest = true;; firstRequest = false) {
        // A connection accepted before a stop still gets its first request served.
        if (!firstRequest && server.control.stopping()) {
            co_await closeAfterUnreadRequest(c);
            co_return;
        }
        const auto now = Clock::now();
        c.expiresAt(firstRequest ? readDeadline : now + settings.readTimeout);
        c.idle = !firstRequest;
        server.connections.startedWaiting(c, now);
        const bool arrived = co_await reader.awaitRequest();
        ConnectionSet::stoppedWaiting(c);
        c.idle = false;
        if (!arrived) co_return;
        if (!firstRequest) readDeadline = Clock::now() + settings.readTimeout;
        if (!co_await serveRequest(c, reader, readDeadline, server)) co_return;
    }
}

asio::awaitable<bool> writeResponse(Connection& c, const Response& response,
                                    const ResponseFraming& framing,
                                    Clock::time_point writeDeadline, std::size_t* sentBytes) {
    const auto head = responseHead(response, framing);
    const std::size_t total = head.size() + (framing.headOnly ? 0 : response.body.size());
    std::size_t sent = 0;
    std::string why;
    if (c.clientEnd == Connection::ClientEnd::reset) {
        why = "the client had reset its connection";
    } else if (Clock::now() >= writeDeadline) {
        why = "the response time limit passed";
    } else {
        c.expiresAt(writeDeadline, Connection::OnExpiry::reset);
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head), framing.headOnly ? asio::const_buffer() : asio::buffer(response.body)};
        boost::system::error_code ec;
        std::tie(ec, sent) =
            co_await asio::async_write(c.socket, buffers, asio::as_tuple(asio::use_awaitable));
        if (sentBytes) *sentBytes = sent;
        const bool mayBeGone = c.clientEnd == Connection::ClientEnd::ended ||
                               (c.clientSentMore && endedSince(c));
        if (!ec && (!mayBeGone || co_await acknowledged(c, writeDeadline))) {
            if (framing.headOnly && !response.body.empty() && !response.logContext.empty()) {
                // A response to HEAD has no body: what it carried reached no one.
                logf("response {} to HEAD went without its body of {} bytes; it carried {}",
                     response.status, response.body.size(), response.logContext);
            }
            co_return true;
        }
        why = Clock::now() >= writeDeadline ? "the response time limit passed"
              : ec                          ? ec.message()
                                            : "the client had closed its connection";
    }
    // What is still queued must not reach the client after all once it is logged as cut
    // off: the close that follows is a reset.
    if (c.socket.is_open()) {
        boost::system::error_code ignored;
        c.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    logf("response {} cut off: sent {} of {} bytes, {}{}{}", response.status, sent, total, why,
         response.logContext.empty() ? "" : "; it carried ", response.logContext);
    co_return false;
}

}  // namespace relay::http
