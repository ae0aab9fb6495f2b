// kestrune-relay: an HTTP front for kestrune payment workers on this host.
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "http/listen_socket.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "memory_budget.hpp"
#include "relay/port_pool.hpp"
#include "relay/relay_handler.hpp"
#include "relay/worker_exchange.hpp"

namespace {

// Every client connection and every exchange in flight holds descriptors: allow as
// many as the hard limit permits rather than the small default soft limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The memory request and reply bodies may hold at once, from the environment or else
// half of what this process may use.
std::size_t bodyMemoryBudget() {
    using namespace relay;
    std::size_t total = 0;
    if (const char* text = std::getenv(memoryBudgetVariable)) {
        const auto parsed = parseMemorySize(text);
        if (!parsed) {
            fatalf("invalid {} {:?}: want bytes, or a number with K, M or G",
                   memoryBudgetVariable, text);
        }
        total = *parsed;
        logf("memory budget for bodies: {} bytes (from {})", total, memoryBudgetVariable);
    } else {
        total = defaultMemoryBudget();
        logf("memory budget for bodies: {} bytes (half of what this process may use)", total);
    }
    return total;
}

// Stops without losing a payment: no new connections, every request already under way
// answered, every worker port still waiting for a late reply drained, within `bound` (the
// longest a request can still take). A second signal ends the process at once.
boost::asio::awaitable<void> stopGracefully(int signal, boost::asio::ip::tcp::acceptor& acceptor,
                                            relay::http::EventLoops& loops,
                                            boost::asio::signal_set& signals,
                                            std::chrono::steady_clock::duration bound) {
    using namespace relay;
    using Clock = std::chrono::steady_clock;
    logf("stopping on signal {}: taking no new requests, finishing {} connections and {} "
         "exchanges in flight",
         signal, http::connectionsInFlight(), exchangesInFlight());
    http::beginStop(acceptor, loops);
    signals.async_wait([](const boost::system::error_code& ec, int again) {
        if (ec) return;
        logf("stopping at once on a second signal {}", again);
        std::_Exit(1);
    });
    const auto until = Clock::now() + bound;
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    while (http::connectionsInFlight() > 0 || exchangesInFlight() > 0) {
        if (Clock::now() >= until) {
            logf("stopped after {} seconds with {} connections and {} exchanges still in flight",
                 std::chrono::duration_cast<std::chrono::seconds>(bound).count(),
                 http::connectionsInFlight(), exchangesInFlight());
            std::_Exit(0);
        }
        poll.expires_after(std::chrono::milliseconds(20));
        co_await poll.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    logLine("stopped: everything in flight was finished");
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace relay;
    const std::string programName = argc > 0 ? argv[0] : "kestrune-relay";
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

    auto parsed = parseCommandLine(args);
    if (auto* stop = std::get_if<CommandLineStop>(&parsed)) {
        std::string text;
        if (!stop->message.empty()) text = stop->message + "\n";
        text += usageText(programName);
        std::fputs(text.c_str(), stderr);
        return 2;
    }
    const Options options = std::get<Options>(std::move(parsed));
    const auto& kestrunePorts = options.kestrunePorts.values();

    if (kestrunePorts.empty()) logFatal("no kestrune ports specified");
    std::set<std::int64_t> portMap;
    for (const auto port : kestrunePorts) {
        if (!portMap.insert(port).second) fatalf("kestrune port {} specified twice", port);
    }
    // A worker answers on p + 1: if that is another worker's port, or the relay's own
    // HTTP port, one client's payment would be handed to another client.
    for (const auto port : kestrunePorts) {
        if (port == options.httpPort) fatalf("kestrune port {} is the http port", port);
        // A reply port that cannot be opened fails its requests one at a time instead.
        if (port == std::numeric_limits<std::int64_t>::max() || !isValidPort(port + 1)) continue;
        if (portMap.contains(port + 1)) {
            fatalf("kestrune port {} is the reply port of kestrune port {}", port + 1, port);
        }
        if (port + 1 == options.httpPort) {
            fatalf("the reply port of kestrune port {} is the http port {}", port, port + 1);
        }
    }
    portMap.clear();
    // A wait of nothing would forward every payment and then answer that it failed.
    if (options.timeout <= 0) {
        fatalf("timeout {} is not a positive number of seconds", options.timeout);
    }
    logf("using kestrune ports {}", options.kestrunePorts.String());
    http::ServerSettings serverSettings;
    const auto writeLimit =
        std::chrono::duration_cast<std::chrono::seconds>(serverSettings.writeTimeout).count();
    if (options.timeout >= writeLimit) {
        logf("replies later than {} seconds after a request's head cannot reach the client "
             "(timeout is {} seconds); each is logged",
             writeLimit, options.timeout);
    }

    MemoryBudget budget(bodyMemoryBudget());
    serverSettings.budget = &budget;
    // Large bodies come and go: keep them in mappings of their own, so that the memory a
    // body held goes back to the system when it is freed and resident memory follows
    // the budget (glibc would otherwise raise this threshold to the largest body seen
    // and keep freed bodies in its heap).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Fixing that threshold also fixes the heap's trim threshold at 128 KiB, and a crowd of
    // requests moves the top of the heap by more than that on every request: each would
    // hand pages back to the system and fault them in again. A few MiB kept is cheap.
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TOP_PAD, 1024 * 1024);
    raiseDescriptorLimit();
    PortPool ports(kestrunePorts);
    http::Handler mux = makeRelayHandler(ports, options.timeout, &budget);

    // The workers run on this host too, and each exchange keeps one of them busy: the
    // relay takes half the cores for its event loops and leaves the rest to them.
    http::EventLoops loops(std::max(1u, std::thread::hardware_concurrency() / 2));
    // A socket passed in by the service manager replaces -http, and the start line names
    // the port it listens on.
    std::optional<boost::asio::ip::tcp::acceptor> passed;
    try {
        passed = http::adoptPassedSocket(loops.first());
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
    logf("starting server on port {}", passed ? passed->local_endpoint().port() : options.httpPort);
    try {
        auto acceptor =
            passed ? std::move(*passed) : http::listenAll(loops.first(), options.httpPort);
        boost::asio::signal_set signals(loops.first(), SIGTERM, SIGINT);
        signals.async_wait([&](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            // The longest a request can still take: its head and body (read limit), the
            // reply wait, and its response (write limit).
            constexpr std::int64_t longestWait = 10LL * 365 * 24 * 3600;
            const auto bound = serverSettings.readTimeout +
                               std::chrono::seconds(std::min(options.timeout, longestWait)) +
                               serverSettings.writeTimeout;
            boost::asio::co_spawn(loops.first(),
                                  stopGracefully(signal, acceptor, loops, signals, bound),
                                  boost::asio::detached);
        });
        boost::asio::co_spawn(loops.first(),
                              http::serve(acceptor, loops, std::move(mux), serverSettings),
                              [](std::exception_ptr failure) {
                                  if (!failure) return;
                                  try {
                                      std::rethrow_exception(failure);
                                  } catch (const std::exception& e) {
                                      logFatal(e.what());
                                  }
                              });
        loops.run();
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
    logFatal("http: server closed");
}
