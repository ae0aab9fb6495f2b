// The listening socket, the accept loop and the event loops connections are served on.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <stdexcept>

#include "http/connection.hpp"
#include "log.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::http {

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

namespace {

void runOrDie(asio::io_context& loop) {
    try {
        loop.run();
    } catch (const std::exception& e) {
        fatalf("event loop failed: {}", e.what());
    } catch (...) {
        logFatal("event loop failed");
    }
}

}  // namespace

void EventLoops::run() {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([loop = loops_[i].get()] { runOrDie(*loop); });
    }
    runOrDie(*loops_.front());
}

void EventLoops::stop() {
    for (auto& loop : loops_) loop->stop();
}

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

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<std::size_t> openConnections{0};

}  // namespace

bool stopping() { return stopRequested.load(std::memory_order_relaxed); }
std::size_t connectionsInFlight() { return openConnections.load(); }

void beginStop(tcp::acceptor& acceptor, EventLoops& loops) {
    stopRequested = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);  // the accept loop ends; new connections are not taken
    loops.forEach([](asio::io_context& loop) { asio::post(loop, closeIdleConnectionsHere); });
}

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
            if (ec == asio::error::operation_aborted || stopping()) co_return;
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
        ++openConnections;
        const auto live = ++state->liveConnections;
        if (live > state->peakConnections.load()) state->peakConnections = live;
        asio::co_spawn(loop, serveConnection(std::move(socket), state->handler, state->settings),
                       [state](std::exception_ptr failure) {
                           --state->liveConnections;
                           --openConnections;
                           if (!failure) return;
                           // A fault in one connection ends that connection only.
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               logf("http: connection ended by error: {}", e.what());
                           } catch (...) {
                               logLine("http: connection ended by error");
                           }
                       });
    }
}

}  // namespace relay::http
