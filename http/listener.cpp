// The accept loop: each connection served on the next event loop, counted in the
// server's control while it is open.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/line_rate.hpp"
#include "base/log.hpp"
#include "http/connection_set.hpp"
#include "http/request_loop.hpp"
#include "http/server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::http {
namespace {

struct ServerState {
    ServerState(Handler h, ServerSettings s, ServerControl& c)
        : handler(std::move(h)), settings(s), control(c) {}
    Handler handler;
    ServerSettings settings;
    ServerControl& control;
    // One set per event loop, each touched only on its loop's thread.
    std::unordered_map<asio::io_context*, ConnectionSet> connections;
    std::atomic<std::size_t> peakConnections{0};  // since memory was last given back
};

// The memory a crowd of connections leaves behind. Both measures below keep a relay that
// has served a crowd from staying at the crowd's size for good; bench/changes.md ("Socket
// records made ahead") has what they were measured at: after 10,000 idle connections
// closed, 28.9 MB resident for good without them, 7.0 MB within 5 s with them (4.8 MB
// before the crowd).
//
// A crowd worth handing memory back after: fewer connections leave too little to matter.
constexpr std::size_t crowd = 1024;
// How often the count is looked at, so how long a crowd's memory may stay after it.
constexpr auto crowdCheckInterval = std::chrono::seconds(5);

// After a crowd of connections has gone (fewer than half of its peak left), the allocator
// keeps their memory for reuse; hand it back to the system so that the process shrinks to
// what it needs again.
asio::awaitable<void> trimMemoryAfterCrowds(std::shared_ptr<ServerState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(crowdCheckInterval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || state->control.stopping()) co_return;
        const auto live = state->control.connections();
        if (state->peakConnections.load() >= crowd && live < state->peakConnections.load() / 2) {
            malloc_trim(0);
            state->peakConnections = live;
        }
    }
}

// Asio makes a record for each socket it registers and keeps it for reuse for the life of
// the event loop. Made one per accept during a crowd, these records lie between the
// memory of the crowd's connections, and once the crowd has gone they keep nearly every
// page of it from going back to the system, which malloc_trim above cannot then hand
// back. Made ahead, a block at a time, they lie together: sockets opened and closed at
// once leave their records in the loop's pool, and the next sockets registered take them
// from there.
class SocketRecordsAhead {
public:
    SocketRecordsAhead(net::EventLoops& loops, const ServerSettings& settings)
        : loops_(loops), settings_(settings) {
        loops.forEach([this](asio::io_context&) { ++loopCount_; });
    }

    // After each accept, with `live` connections open: a block more on every loop once the
    // connections have used up those made so far.
    void afterAccept(std::size_t live) {
        const auto round = block * loopCount_;
        if (!settings_.socketRecordsAhead || live <= madeFor_ ||
            live + settings_.descriptorsElsewhere + headroomRounds * round >= descriptorLimit_) {
            return;
        }
        loops_.forEach(makeBlock);
        madeFor_ += round;
    }

private:
    static constexpr std::size_t block = 256;
    // The sockets opened for the records could, near the descriptor limit, make another
    // loop's accept or connect fail for a moment: records are made ahead only while twice
    // a round of blocks still fits under it.
    static constexpr std::size_t headroomRounds = 2;

    static std::size_t openDescriptorLimit() {
        rlimit descriptors{};
        return getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
                   ? static_cast<std::size_t>(descriptors.rlim_cur)
                   : std::numeric_limits<std::size_t>::max();
    }

    static void makeBlock(asio::io_context& loop) {
        std::vector<tcp::socket> spare;
        spare.reserve(block);
        for (std::size_t i = 0; i < block; ++i) {
            boost::system::error_code ec;
            tcp::socket socket(loop);
            socket.open(tcp::v4(), ec);
            if (ec) break;  // out of descriptors: the records are an optimisation only
            spare.push_back(std::move(socket));
        }
    }

    net::EventLoops& loops_;
    const ServerSettings& settings_;
    std::size_t loopCount_ = 0;
    std::size_t madeFor_ = 0;  // this many live connections
    const std::size_t descriptorLimit_ = openDescriptorLimit();
};

// How often a line about the same trouble may go out, and how often a listener at its cap
// looks for room again.
constexpr auto troubleLineInterval = std::chrono::seconds(5);
constexpr auto roomCheckInterval = std::chrono::milliseconds(10);
// How long idle connections just closed are given to end on their loops, and how often
// the count is looked at meanwhile.
constexpr auto closedEndBound = std::chrono::milliseconds(200);
constexpr auto closedEndCheck = std::chrono::milliseconds(1);
// A failed accept (typically for want of a descriptor) is tried again after a pause that
// doubles from the first to the longest, so that the loop neither spins nor gives up.
constexpr auto firstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto longestAcceptBackoff = std::chrono::seconds(1);

std::string heldBack(std::uint64_t count) {
    return count == 0 ? std::string() : fmt::format(" ({} more since the last such line)", count);
}

// How many connections wait in the listener's queue to be accepted: Linux gives a
// listening socket's queue length in its TCP_INFO; where it does not, one if any waits.
std::size_t connectionsQueued(tcp::acceptor& acceptor) {
    const int fd = acceptor.native_handle();
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state == TCP_LISTEN && info.tcpi_unacked > 0) {
        return info.tcpi_unacked;
    }
    return 1;
}

// Run on the loop that owns `set`.
asio::awaitable<std::vector<Clock::time_point>> longestWaitingOn(ConnectionSet& set,
                                                                 std::size_t count) {
    co_return set.longestWaiting(count);
}
asio::awaitable<std::size_t> closeLongestWaitingOn(ConnectionSet& set, std::size_t count) {
    co_return set.closeLongestWaiting(count);
}

// Closes up to `wanted` idle connections of the server, the longest idle of all its loops
// first: each loop says since when its own longest idle have waited, and then closes
// those of them among the `wanted` longest overall. How many were closed.
asio::awaitable<std::size_t> closeLongestIdle(ServerState& state, net::EventLoops& loops,
                                              std::size_t wanted) {
    struct Offer {
        Clock::time_point since;
        std::size_t loop;
    };
    std::vector<asio::io_context*> owners;
    loops.forEach([&owners](asio::io_context& loop) { owners.push_back(&loop); });
    std::vector<Offer> offers;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        auto& set = state.connections.at(owners[i]);
        const auto since = co_await asio::co_spawn(*owners[i], longestWaitingOn(set, wanted),
                                                   asio::use_awaitable);
        for (const auto t : since) offers.push_back({t, i});
    }
    const auto chosen = std::min(wanted, offers.size());
    std::nth_element(offers.begin(), offers.begin() + static_cast<std::ptrdiff_t>(chosen),
                     offers.end(), [](const Offer& a, const Offer& b) { return a.since < b.since; });
    std::vector<std::size_t> shares(owners.size(), 0);
    for (std::size_t i = 0; i < chosen; ++i) ++shares[offers[i].loop];
    std::size_t closed = 0;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (shares[i] == 0) continue;
        auto& set = state.connections.at(owners[i]);
        closed += co_await asio::co_spawn(*owners[i], closeLongestWaitingOn(set, shares[i]),
                                          asio::use_awaitable);
    }
    co_return closed;
}

// What a listener at its cap keeps between its waits for room.
struct AtCap {
    LineRate waitLines{troubleLineInterval};
    LineRate closeLines{troubleLineInterval};
    std::size_t closedUnsaid = 0;  // idle connections closed since the last line said so
};

// Returns once the listener is under its cap, or false once the server stops. Accepting
// more would take descriptors that the handlers' work in flight needs. Idle connections make way
// for those waiting to be accepted, the longest idle first, as a kept-alive connection
// may be closed at any time between requests; one that has sent nothing yet may have been
// opened only to hold a place. A request under way is never cut off for it: while every
// connection has one, new connections wait in the kernel's queue for as long as those
// take to close.
asio::awaitable<bool> makeRoom(tcp::acceptor& acceptor, ServerState& state, net::EventLoops& loops,
                               AtCap& atCap) {
    auto& control = state.control;
    const auto cap = state.settings.connectionLimit;
    asio::steady_timer timer(acceptor.get_executor());
    const auto port = [&acceptor] {
        boost::system::error_code ignored;
        return acceptor.local_endpoint(ignored).port();
    };
    while (control.connections() >= cap) {
        if (control.stopping() || !acceptor.is_open()) co_return false;
        const auto queued = connectionsQueued(acceptor);
        std::size_t closed = 0;
        if (queued > 0) {
            const auto open = control.connections();
            const auto wanted = std::min(open - std::min(open, cap) + queued, open);
            closed = co_await closeLongestIdle(state, loops, wanted);
            if (control.stopping() || !acceptor.is_open()) co_return false;
        }
        if (closed > 0) {
            atCap.closedUnsaid += closed;
            if (const auto held = atCap.closeLines.admit(Clock::now())) {
                logf("http: {} connections open on port {}, the most served at once: closed {} "
                     "idle, the longest idle first, to let in new connections{}",
                     cap, port(), closed,
                     *held == 0 ? std::string()
                                : fmt::format(" ({} more since the last such line)",
                                              atCap.closedUnsaid - closed));
                atCap.closedUnsaid = 0;
            }
            // Their loops end them in a moment; until then they still count.
            const auto until = Clock::now() + closedEndBound;
            while (control.connections() >= cap && Clock::now() < until) {
                timer.expires_after(closedEndCheck);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        if (queued > 0) {
            if (const auto held = atCap.waitLines.admit(Clock::now())) {
                logf("http: {} connections open on port {}, the most served at once, none of "
                     "them idle: new connections wait to be accepted{}",
                     cap, port(), heldBack(*held));
            }
        }
        timer.expires_after(roomCheckInterval);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, net::EventLoops& loops, Handler handler,
                            ServerSettings settings, ServerControl& control) {
    // Shared by every connection for the life of the server.
    auto state = std::make_shared<ServerState>(std::move(handler), settings, control);
    // New connections are not taken once the stop begins: closed first, and at once when
    // the stop begins on the acceptor's own loop, before it can accept another.
    control.onStop([&acceptor] {
        asio::dispatch(acceptor.get_executor(), [&acceptor] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
        });
    });
    loops.forEach([&](asio::io_context& loop) {
        auto& connections = state->connections[&loop];
        control.onStop([&loop, &connections, state] {
            asio::dispatch(loop, [&connections, state] { connections.closeIdle(); });
        });
    });
    asio::co_spawn(acceptor.get_executor(), trimMemoryAfterCrowds(state), asio::detached);

    SocketRecordsAhead socketRecords(loops, state->settings);
    asio::steady_timer backoffTimer(acceptor.get_executor());
    Clock::duration backoff{};
    LineRate acceptErrorLines(troubleLineInterval);
    AtCap atCap;
    const auto cap = state->settings.connectionLimit;
    for (;;) {
        if (cap != 0 && control.connections() >= cap &&
            !co_await makeRoom(acceptor, *state, loops, atCap)) {
            co_return;
        }
        auto& loop = loops.next();
        auto [ec, socket] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || control.stopping()) co_return;
            // Typically out of descriptors: pause so the loop neither spins nor dies.
            backoff = backoff == Clock::duration{}
                          ? firstAcceptBackoff
                          : std::min<Clock::duration>(backoff * 2, longestAcceptBackoff);
            if (const auto held = acceptErrorLines.admit(Clock::now())) {
                logf("http: Accept error: {}; retrying in {}ms{}", ec.message(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count(),
                     heldBack(*held));
            }
            backoffTimer.expires_after(backoff);
            co_await backoffTimer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        backoff = {};
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto inFlight = control.connectionOpened();
        if (auto* observer = state->settings.observer) observer->clientConnected();
        const auto live = control.connections();
        if (live > state->peakConnections.load()) state->peakConnections = live;
        socketRecords.afterAccept(live);
        const ServerContext context{state->handler, state->settings, control,
                                    state->connections.at(&loop)};
        asio::co_spawn(loop, serveConnection(std::move(socket), context),
                       [state, inFlight = std::move(inFlight)](std::exception_ptr failure) {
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
