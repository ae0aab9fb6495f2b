// The only translation unit that sees Beast.
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <malloc.h>

#include <array>
#include <atomic>
#include <stdexcept>

#include "http/router.hpp"
#include "log.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace relay::http {

// ---- response writer ----------------------------------------------------------

void ResponseWriter::writeHeader(int status) {
    if (finished_ || status_) return;
    status_ = status;
}

bool ResponseWriter::write(std::string bytes) {
    if (finished_) return false;
    if (!status_) status_ = 200;
    if (body_.empty()) {
        body_ = std::move(bytes);
    } else {
        body_ += bytes;
    }
    return true;
}

void ResponseWriter::setHeader(std::string name, std::string value) {
    if (finished_ || status_) return;
    headers_.emplace_back(std::move(name), std::move(value));
}

// ---- connection ---------------------------------------------------------------

// A client connection and its one deadline. Moving the deadline later is a plain
// store; a watcher sleeps until the deadline it last saw and closes the socket once the
// current one has passed. Requests thus cost no timer operations, only a deadline
// moved earlier re-arms the timer.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    void expiresAt(Clock::time_point t) {
        deadline = t;
        if (t < armed) {
            armed = t;
            timer.expires_at(t);  // wakes the watcher, which re-arms for `t`
        }
    }
    void expiresAfter(Clock::duration d) { expiresAt(Clock::now() + d); }

    void finish() {
        finished = true;
        timer.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();
    bool finished = false;
};

namespace {

asio::awaitable<void> watchDeadline(std::shared_ptr<Connection> c) {
    while (!c->finished) {
        if (c->deadline <= Clock::now()) {
            boost::system::error_code ignored;
            c->socket.close(ignored);  // pending operations end with an error
            co_return;
        }
        c->armed = c->deadline;
        c->timer.expires_at(c->deadline);
        co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

// ---- request ------------------------------------------------------------------

struct RequestSource {
    Connection& connection;
    beast::flat_buffer& buffer;
    bhttp::request_parser<bhttp::string_body>& parser;
    Clock::time_point readDeadline;
    Clock::time_point writeDeadline;
    bool expectContinue = false;
    bool bodyRead = false;
    bool bodyFailed = false;
};

std::string_view Request::method() const { return source_.parser.get().method_string(); }
std::string_view Request::target() const { return source_.parser.get().target(); }

asio::awaitable<std::optional<std::string>> Request::readBody() {
    auto& s = source_;
    if (s.bodyRead || s.bodyFailed) co_return std::nullopt;
    s.connection.expiresAt(s.readDeadline);
    if (s.expectContinue && !s.parser.is_done()) {
        // The client holds its body back until told to go on.
        static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(s.connection.socket, asio::buffer(continueLine),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
            s.bodyFailed = true;
            co_return std::nullopt;
        }
    }
    auto [ec, n] = co_await bhttp::async_read(s.connection.socket, s.buffer, s.parser,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
        s.bodyFailed = true;
        co_return std::nullopt;
    }
    s.bodyRead = true;
    s.connection.expiresAt(s.writeDeadline);
    co_return std::move(s.parser.get().body());
}

// ---- event loops --------------------------------------------------------------

EventLoops::EventLoops(unsigned count) {
    if (count == 0) count = 1;
    for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));
        guards_.emplace_back(loops_.back()->get_executor());
    }
}

asio::io_context& EventLoops::next() {
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::run() {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_.front()->run();
}

void EventLoops::stop() {
    for (auto& loop : loops_) loop->stop();
}

// ---- listening ----------------------------------------------------------------

tcp::acceptor listenAll(asio::io_context& loop, std::int64_t port) {
    const auto fail = [port](std::string_view what, const boost::system::error_code& ec) {
        throw std::runtime_error(fmt::format("listen tcp :{}: {}{}", port, what, ec.message()));
    };
    if (port < 0 || port > 65535) {
        throw std::runtime_error(fmt::format("listen tcp :{}: invalid port", port));
    }
    tcp::acceptor acceptor(loop);
    boost::system::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // One dual-stack socket serves IPv4 clients as well.
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
        // No IPv6 on this host: IPv4 alone.
        ec.clear();
        if (acceptor.is_open()) acceptor.close();
        endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol(), ec);
        if (ec) fail("socket: ", ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) fail("setsockopt: ", ec);
    acceptor.bind(endpoint, ec);
    if (ec) fail("bind: ", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail("listen: ", ec);
    return acceptor;
}

// ---- connections --------------------------------------------------------------

namespace {

bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// Answers a request that cannot be served and ends the connection: whatever follows
// it on the wire cannot be trusted to start a new request.
asio::awaitable<void> refuse(Connection& c, bhttp::status status, Clock::time_point deadline) {
    bhttp::response<bhttp::empty_body> res{status, 11};
    res.set(bhttp::field::connection, "close");
    res.content_length(0);
    c.expiresAt(deadline);
    co_await bhttp::async_write(c.socket, res, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

enum class HeadCheck { complete, incomplete, tooLarge, folded };

constexpr std::size_t readChunk = 32 * 1024;

// Reads until the buffer holds a whole request head, so that the raw head can be
// checked before it is parsed: the parser would unfold obs-fold continuation lines,
// which different servers join differently, so a folded header is refused instead.
asio::awaitable<HeadCheck> readHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                    std::size_t limit) {
    std::size_t searched = 0;
    for (;;) {
        const std::string_view data(static_cast<const char*>(buffer.data().data()),
                                    buffer.size());
        // Leading empty lines before a request line are allowed and skipped by the parser.
        const auto start = data.find_first_not_of("\r\n");
        if (start != std::string_view::npos) {
            const auto end = data.find("\r\n\r\n", std::max(searched, start));
            if (end != std::string_view::npos) {
                const auto head = data.substr(start, end + 2 - start);
                if (head.find("\r\n ") != std::string_view::npos ||
                    head.find("\r\n\t") != std::string_view::npos) {
                    co_return HeadCheck::folded;
                }
                co_return HeadCheck::complete;
            }
            if (data.size() - start > limit) co_return HeadCheck::tooLarge;
            searched = data.size() >= 3 ? data.size() - 3 : 0;
            // A bare LF ends lines for no one here: let the parser reject it.
            if (data.find("\n\n", start) != std::string_view::npos) co_return HeadCheck::complete;
        }
        // Large reads: a typical request arrives whole in one, body included.
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(std::max<std::size_t>(
                                                           readChunk, buffer.capacity() - buffer.size())),
                                                       asio::as_tuple(asio::use_awaitable));
        // The client closed or broke off before completing the head: nothing to answer.
        // (Reading again after the end of the stream would wait for the read timeout.)
        if (ec) co_return HeadCheck::incomplete;
        buffer.commit(n);
    }
}

// Framing the parser lets through but that would let the bytes after a request be
// read as another request: refuse it.
std::optional<bhttp::status> checkFraming(const bhttp::request<bhttp::string_body>& req,
                                          const bhttp::request_parser<bhttp::string_body>& parser,
                                          bool& expectContinue) {
    if (req.version() >= 11 && req.find(bhttp::field::host) == req.end()) {
        return bhttp::status::bad_request;
    }
    if (req.find(bhttp::field::transfer_encoding) != req.end() && !parser.chunked()) {
        return bhttp::status::bad_request;
    }
    expectContinue = false;
    if (const auto expect = req.find(bhttp::field::expect); expect != req.end()) {
        if (!beast::iequals(expect->value(), "100-continue")) {
            return bhttp::status::expectation_failed;
        }
        // An HTTP/1.0 client would not understand an interim response.
        expectContinue = req.version() >= 11;
    }
    return std::nullopt;
}

// A client that reuses an idle connection just as the server closes it loses that
// request to a reset or an early close. "Keep-Alive: timeout=N" lets it retire the
// connection first: N is the idle limit (the read timeout) less this margin, which
// covers the response's way to the client and the client's own timer, in whole seconds.
constexpr Clock::duration keepAliveMargin = std::chrono::seconds(1);

std::string keepAliveHeader(Clock::duration idleTimeout) {
    const auto announced = std::chrono::floor<std::chrono::seconds>(idleTimeout - keepAliveMargin);
    return fmt::format("timeout={}", std::max<std::chrono::seconds::rep>(announced.count(), 0));
}

// The status line and header block, written by hand: it is small, and knowing its size
// tells how much of the body a cut-off response got out.
std::string responseHead(const ResponseWriter& w, unsigned version, std::size_t contentLength,
                         bool keepAlive, Clock::duration idleTimeout) {
    const auto status = w.status();
    fmt::memory_buffer head;
    fmt::format_to(std::back_inserter(head), "HTTP/{}.{} {} {}\r\n", version / 10, version % 10,
                   status, bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    for (auto& [name, value] : w.headers()) {
        fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
    }
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", contentLength);
    if (version >= 11 && !keepAlive) {
        fmt::format_to(std::back_inserter(head), "Connection: close\r\n");
    } else if (version < 11 && keepAlive) {
        fmt::format_to(std::back_inserter(head), "Connection: keep-alive\r\n");
    }
    if (keepAlive) {
        fmt::format_to(std::back_inserter(head), "Keep-Alive: {}\r\n", keepAliveHeader(idleTimeout));
    }
    fmt::format_to(std::back_inserter(head), "\r\n");
    return fmt::to_string(head);
}

// Writes the response; on failure, logs how much of it got out and what it carried,
// so that a payment whose reply never reached its client can be reconciled.
asio::awaitable<bool> writeResponse(Connection& c, ResponseWriter& w,
                                    const bhttp::request<bhttp::string_body>& req,
                                    bool keepAlive, Clock::duration idleTimeout,
                                    Clock::time_point writeDeadline) {
    const bool headOnly = req.method() == bhttp::verb::head;
    const auto head = responseHead(w, req.version(), w.body().size(), keepAlive, idleTimeout);
    const std::size_t total = head.size() + (headOnly ? 0 : w.body().size());
    std::size_t sent = 0;
    boost::system::error_code ec;
    if (Clock::now() < writeDeadline) {
        c.expiresAt(writeDeadline);
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head), headOnly ? asio::const_buffer() : asio::buffer(w.body())};
        std::tie(ec, sent) =
            co_await asio::async_write(c.socket, buffers, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return true;
    }
    const auto why = Clock::now() >= writeDeadline ? std::string("the response time limit passed")
                                                   : ec.message();
    logf("response {} cut off: sent {} of {} bytes, {}{}{}", w.status(), sent, total, why,
         w.logContext().empty() ? "" : "; it carried ", w.logContext());
    co_return false;
}

// Serves one request whose first bytes are in `buffer`. Returns whether the connection
// may carry another request.
asio::awaitable<bool> serveRequest(Connection& c, beast::flat_buffer& buffer,
                                   Clock::time_point readDeadline, const Handler& handler,
                                   const ServerSettings& settings) {
    c.expiresAt(readDeadline);
    const auto head = co_await readHead(c.socket, buffer, settings.headerLimit);
    if (head == HeadCheck::incomplete) co_return false;
    if (head == HeadCheck::tooLarge) {
        co_await refuse(c, bhttp::status::request_header_fields_too_large,
                        Clock::now() + settings.writeTimeout);
        co_return false;
    }
    if (head == HeadCheck::folded) {
        co_await refuse(c, bhttp::status::bad_request, Clock::now() + settings.writeTimeout);
        co_return false;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.headerLimit));
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(c.socket, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::header_limit) {
        co_await refuse(c, bhttp::status::request_header_fields_too_large,
                        Clock::now() + settings.writeTimeout);
        co_return false;
    }
    if (ec) {
        if (isParseError(ec)) {
            co_await refuse(c, bhttp::status::bad_request, Clock::now() + settings.writeTimeout);
        }
        co_return false;
    }
    const auto writeDeadline = Clock::now() + settings.writeTimeout;
    auto& req = parser.get();

    RequestSource source{c, buffer, parser, readDeadline, writeDeadline};
    if (auto refusal = checkFraming(req, parser, source.expectContinue)) {
        co_await refuse(c, *refusal, writeDeadline);
        co_return false;
    }

    ResponseWriter w;
    bool keepAlive = req.keep_alive();
    const auto decision = route(req.method_string(), req.target());
    switch (decision.kind) {
        case RouteDecision::Kind::badRequest:
            w.writeHeader(400);
            keepAlive = false;
            break;
        case RouteDecision::Kind::redirect:
            w.setHeader("Location", decision.location);
            w.writeHeader(decision.status);
            break;
        case RouteDecision::Kind::handler: {
            Request request(source);
            co_await handler(w, request);
            break;
        }
    }
    w.finish();
    // A body left unread would be taken for the next request.
    if (!source.bodyRead && !parser.is_done()) keepAlive = false;
    if (source.bodyFailed) keepAlive = false;

    if (!co_await writeResponse(c, w, req, keepAlive, settings.readTimeout, writeDeadline)) {
        co_return false;
    }
    if (!keepAlive) {
        boost::system::error_code ignored;
        c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return keepAlive;
}

// Idle connections are the common case under load, so a connection waiting for a
// request holds only its socket, its timers and this frame: the read buffer and all
// per-request state exist only while a request is in progress.
asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler,
                                      const ServerSettings& settings) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(connection->socket.get_executor(), watchDeadline(connection), asio::detached);
    struct Finish {
        Connection& c;
        ~Finish() { c.finish(); }
    } finish{*connection};
    Connection& c = *connection;
    beast::flat_buffer buffer;
    // The first request must arrive within the read timeout of the accept; a later one
    // within the read timeout of its first bytes, after at most that long idle.
    auto readDeadline = Clock::now() + settings.readTimeout;
    bool firstRequest = true;
    std::array<char, 256> firstBytes;  // a small request arrives whole
    for (;;) {
        if (buffer.size() == 0) {
            buffer.shrink_to_fit();  // releases the storage
            c.expiresAt(firstRequest ? readDeadline : Clock::now() + settings.readTimeout);
            auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(firstBytes),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(firstBytes, n)));
        }
        if (!firstRequest) readDeadline = Clock::now() + settings.readTimeout;
        firstRequest = false;
        if (!co_await serveRequest(c, buffer, readDeadline, handler, settings)) co_return;
    }
}

}  // namespace

namespace {

struct ServerState {
    Handler handler;
    ServerSettings settings;
    std::atomic<std::size_t> liveConnections{0};
    std::atomic<std::size_t> peakConnections{0};  // since memory was last given back
};

// After a crowd of connections has gone, the allocator keeps their memory for reuse;
// hand it back to the system so that the process shrinks to what it needs again.
asio::awaitable<void> trimMemoryAfterCrowds(std::shared_ptr<ServerState> state) {
    constexpr std::size_t crowd = 1024;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(5));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const auto live = state->liveConnections.load();
        if (state->peakConnections.load() >= crowd && live < state->peakConnections.load() / 2) {
            malloc_trim(0);
            state->peakConnections = live;
        }
    }
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, EventLoops& loops, Handler handler,
                            ServerSettings settings) {
    // Shared by every connection for the life of the server.
    auto state = std::make_shared<ServerState>();
    state->handler = std::move(handler);
    state->settings = settings;
    asio::co_spawn(acceptor.get_executor(), trimMemoryAfterCrowds(state), asio::detached);

    asio::steady_timer backoffTimer(acceptor.get_executor());
    Clock::duration backoff{};
    for (;;) {
        auto& loop = loops.next();
        auto [ec, socket] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Typically out of descriptors: pause so the loop neither spins nor dies.
            backoff = backoff == Clock::duration{} ? std::chrono::milliseconds(5)
                                                   : std::min<Clock::duration>(
                                                         backoff * 2, std::chrono::seconds(1));
            logf("http: Accept error: {}; retrying in {}ms", ec.message(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
            backoffTimer.expires_after(backoff);
            co_await backoffTimer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        backoff = {};
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto live = ++state->liveConnections;
        if (live > state->peakConnections.load()) state->peakConnections = live;
        asio::co_spawn(loop, serveConnection(std::move(socket), state->handler, state->settings),
                       [state](std::exception_ptr failure) {
                           --state->liveConnections;
                           if (!failure) return;
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               logf("http: connection ended by error: {}", e.what());
                           }
                       });
    }
}

}  // namespace relay::http
