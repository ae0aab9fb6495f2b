// kestrune-relay: an HTTP front for kestrune payment workers on this host.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.hpp"
#include "app/descriptor_budget.hpp"
#include "app/relay_metrics.hpp"
#include "net/listen_socket.hpp"
#include "http/server.hpp"
#include "http/server_control.hpp"
#include "base/log.hpp"
#include "base/memory_budget.hpp"
#include "ops/access_log.hpp"
#include "ops/metrics.hpp"
#include "ops/operators.hpp"
#include "net/socket_table.hpp"
#include "relay/port_pool.hpp"
#include "relay/port_rules.hpp"
#include "relay/port_state.hpp"
#include "relay/relay_handler.hpp"
#include "relay/worker_exchange.hpp"
#include "relay_version.hpp"
#include "app/service_notify.hpp"

namespace {

// How often systemctl status's line is brought up to date.
constexpr std::chrono::seconds statusInterval{5};
// How often the port records are looked for, in case they were removed.
constexpr std::chrono::seconds recordCheckInterval{1};

// Every client connection and every exchange in flight holds descriptors: allow as
// many as the hard limit permits rather than the small default soft limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Once start-up has opened what it keeps: room kept for an exchange on every worker port,
// and each listener's connections capped to what is left, so that no crowd of clients or
// of operators' tools can leave a reply without a descriptor to accept it with.
relay::DescriptorPlan descriptorPlan(std::size_t workerPorts, bool operatorsListener) {
    using namespace relay;
    rlimit limit{};
    std::size_t descriptors = 1 << 20;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    }
    // Where /proc cannot say, what a start-up opens with a few event loops, generously.
    const auto open = openDescriptorsNow().value_or(64 + 2 * workerPorts);
    const auto plan = relay::planDescriptors(descriptors, open, workerPorts, operatorsListener);
    if (plan.limit < plan.reserved + 64) {
        logf("the descriptor limit, {}, leaves room for only {} client connections at once once "
             "{} are kept for the exchanges and the rest of the process: raise it (LimitNOFILE=)",
             plan.limit, plan.clientConnections, plan.reserved);
    }
    return plan;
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

// The options on the command line; when they stop the start (-help, or a mistake), the
// usage text on standard error and status 2.
relay::Options optionsOrExit(int argc, char** argv) {
    using namespace relay;
    const std::string programName = argc > 0 ? argv[0] : "kestrune-relay";
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

    auto parsed = parseCommandLine(args);
    if (auto* stop = std::get_if<CommandLineStop>(&parsed)) {
        std::string text;
        if (!stop->message.empty()) text = stop->message + "\n";
        text += usageText(programName);
        std::fputs(text.c_str(), stderr);
        std::exit(2);
    }
    return std::get<Options>(std::move(parsed));
}

// Options that could never serve end the process before anything is opened.
void checkOptions(const relay::Options& options) {
    using namespace relay;
    if (auto refused = refusedPorts(options.kestrunePorts.values())) logFatal(*refused);
    // A wait of nothing would forward every payment and then answer that it failed.
    if (options.timeout <= 0) {
        fatalf("timeout {} is not a positive number of seconds", options.timeout);
    }
    logf("using kestrune ports {}", options.kestrunePorts.String());
}

// Outgoing connections take their local ports from this range: one may hold a reply
// port for a moment, or, with no worker listening, connect to itself.
relay::EphemeralRange outgoingPortRange(const std::vector<std::int64_t>& kestrunePorts) {
    using namespace relay;
    auto range = ephemeralRange();
    if (!range) {
        range = linuxEphemeralRange;
        logLine("could not read the kernel's range of ports for outgoing connections; taking "
                "Linux's default, 32768-60999");
    }
    for (const auto& warning : ephemeralRangeWarnings(kestrunePorts, *range)) logLine(warning);
    return *range;
}

// Where the operators' listener is to listen; nothing when it is off. A value that does
// not parse ends the process.
std::optional<relay::ops::ListenAddress> operatorsAddress() {
    using namespace relay;
    const char* text = std::getenv(ops::metricsVariable);
    if (!text || !*text) return std::nullopt;
    auto address = ops::parseListenAddress(text);
    if (!address) {
        fatalf("invalid {} {:?}: want HOST:PORT, such as 127.0.0.1:9464, [::1]:9464 or :9464",
               ops::metricsVariable, text);
    }
    return address;
}

bool accessLogOn() {
    using namespace relay;
    const char* text = std::getenv(ops::accessLogVariable);
    const auto on = ops::parseAccessLogSwitch(text ? text : "");
    if (!on) fatalf("invalid {} {:?}: want 1 (on) or 0 (off)", ops::accessLogVariable, text);
    return *on;
}

// The operators' listener never takes the payment port, nor a port a worker listens on or
// replies to: it would never reach a worker, and would take a reply meant for the relay.
void checkOperatorsPort(std::int64_t port, std::int64_t httpPort,
                        const std::vector<std::int64_t>& kestrunePorts) {
    using namespace relay;
    if (port == httpPort) fatalf("{}: port {} is the HTTP port", ops::metricsVariable, port);
    for (const auto p : kestrunePorts) {
        if (port == p) fatalf("{}: port {} is a kestrune port", ops::metricsVariable, port);
        if (port == p + 1) {
            fatalf("{}: port {} is the reply port of kestrune port {}", ops::metricsVariable,
                   port, p);
        }
    }
}

// The record of held ports, shared with earlier and later processes; the process ends
// if it cannot be opened. (An optional: a PortState cannot be moved.)
std::optional<relay::PortState> openPortState(const std::vector<std::int64_t>& kestrunePorts,
                                              std::chrono::steady_clock::duration longestOwnHold) {
    using namespace relay;
    const auto stateDirectory = defaultStateDirectory().path;
    try {
        return std::optional<PortState>(std::in_place, stateDirectory, kestrunePorts,
                                        longestOwnHold);
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
}

// A socket passed in by the service manager replaces -http, and the start line names
// the port it listens on. The process ends if neither can be had.
boost::asio::ip::tcp::acceptor openHttpSocket(boost::asio::io_context& loop,
                                              std::int64_t httpPort) {
    using namespace relay;
    std::optional<boost::asio::ip::tcp::acceptor> passed;
    try {
        passed = net::adoptPassedSocket(loop);
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
    if (passed) return std::move(*passed);
    try {
        return net::listenAll(loop, httpPort);
    } catch (const std::exception& e) {
        logf("starting server on port {}", httpPort);
        logFatal(e.what());
    }
}

// The longest that anything under way can still take: a request's head and body (read
// limit), then its handling and response, or its exchange through the drain of a late
// reply, whichever ends later. A hold taken over from an earlier process is not waited
// for: its record outlives this process as it outlived the last.
std::chrono::steady_clock::duration stopBound(const relay::http::ServerSettings& server,
                                              const relay::RelayLimits& limits) {
    return server.readTimeout + std::max(server.handlerTimeout + server.writeTimeout,
                                         std::chrono::seconds(1) + longestExchange(limits));
}

// Stops without losing a payment: no new connections, every request already under way
// answered, every worker port still waiting for a late reply drained, within `bound` (the
// longest a request or an exchange can still take). Cut short, it says which ports were
// still held and exits 1; their records keep them from the next process's clients. A
// second signal ends the process at once.
boost::asio::awaitable<void> stopGracefully(int signal, relay::http::ServerControl& control,
                                            boost::asio::signal_set& signals,
                                            std::chrono::steady_clock::duration bound,
                                            const relay::PortState& portState) {
    using namespace relay;
    notifyStopping();
    logf("stopping on signal {}: taking no new requests, finishing {} connections and {} "
         "exchanges in flight",
         signal, control.connections(), control.exchanges());
    control.beginStop();
    signals.async_wait([&portState](const boost::system::error_code& ec, int again) {
        if (ec) return;
        logf("stopping at once on a second signal {}; kestrune ports still held: {}", again,
             fmt::join(portState.heldPorts(), " "));
        exitAfterLog(1);
    });
    const bool settled = co_await control.settled(std::chrono::steady_clock::now() + bound);
    if (!settled) {
        logf("stopped after {} seconds with {} connections and {} exchanges still in "
             "flight; kestrune ports still held: {}",
             std::chrono::ceil<std::chrono::seconds>(bound).count(), control.connections(),
             control.exchanges(), fmt::join(portState.heldPorts(), " "));
        exitAfterLog(1);
    }
    // Held for an earlier process's exchange, or for one of this process's own whose worker
    // took a payment it has not answered: the records say which to the next process.
    if (const auto held = portState.heldPorts(); !held.empty()) {
        logf("stopped: everything in flight was finished; kestrune ports still held, as their "
             "records keep saying for the next process: {}",
             fmt::join(held, " "));
        exitAfterLog(0);
    }
    logLine("stopped: everything in flight was finished");
    // A reader of standard error that has stalled costs the last lines, not the stop.
    exitAfterLog(0);
}

// Every few seconds, makes again any port record removed under the relay, so that a
// process after this one still finds what it holds.
boost::asio::awaitable<void> keepRecords(relay::PortState& portState,
                                         std::chrono::steady_clock::duration interval) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;
        portState.restoreRemoved();
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace relay;
    // The log goes to standard error: a reader that goes away (a log shipper, a pipe to
    // tee) must cost the lines written after it, not the process and every payment in it.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit reached (a record's room taken under `ulimit -f`) must be an error
    // to report, not the end of the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const Options options = optionsOrExit(argc, argv);
    const auto& kestrunePorts = options.kestrunePorts.values();
    checkOptions(options);
    const auto metricsAddress = operatorsAddress();
    const bool accessLog = accessLogOn();
    const auto ephemeral = outgoingPortRange(kestrunePorts);

    MemoryBudget budget(bodyMemoryBudget());
    http::ServerSettings serverSettings;
    serverSettings.budget = &budget;
    serverSettings.accessLog = accessLog;
    serverSettings.requestIds = true;
    serverSettings.socketRecordsAhead = true;
    relay::keepLargeBodiesOutOfTheHeap();
    raiseDescriptorLimit();
    std::optional<PortState> portState =
        openPortState(kestrunePorts, longestExchange(relayLimits(options.timeout)));
    if (!portState->knowsBoot()) {
        logLine("could not read this boot's id: port holds recorded before a reboot are kept "
                "until their time as well");
    }

    // The workers run on this host too, and each exchange keeps one of them busy: the
    // relay takes half the cores for its event loops and leaves the rest to them.
    net::EventLoops loops(std::max(1u, std::thread::hardware_concurrency() / 2));
    // A loop makes its reactor (three descriptors) when it first meets a socket: made now,
    // so that they are among what is counted before the descriptors are shared out, and
    // not taken later from the room kept for the exchanges.
    loops.forEach([](boost::asio::io_context& loop) { boost::asio::ip::tcp::socket touch(loop); });
    auto acceptor = openHttpSocket(loops.first(), options.httpPort);
    // -http 0 lets the kernel choose: name the port clients can reach.
    const std::int64_t httpPort = acceptor.local_endpoint().port();
    logf("starting server on port {}", httpPort);
    if (auto refused = refusedAgainstHttpPort(kestrunePorts, httpPort)) logFatal(*refused);
    try {
        portState->lockServedPort(httpPort);
    } catch (const std::exception& e) {
        logFatal(e.what());
    }

    PortPool ports(kestrunePorts);
    http::ServerControl control;
    // Opened before anything is served, so that a port it cannot have ends the start. It
    // runs on an event loop of its own: a scrape, which reads /proc, never holds up a
    // payment.
    net::EventLoops operatorsLoop(1);
    std::optional<boost::asio::ip::tcp::acceptor> operatorsAcceptor;
    std::optional<ops::Metrics> metrics;
    std::optional<RelayMetrics> relayMetrics;
    if (metricsAddress) {
        checkOperatorsPort(metricsAddress->port, httpPort, kestrunePorts);
        try {
            operatorsAcceptor = ops::listenForOperators(operatorsLoop.first(), *metricsAddress);
        } catch (const std::exception& e) {
            logFatal(fmt::format("{}: {}", ops::metricsVariable, e.what()));
        }
        // Port 0 lets the kernel choose: check and name the port it chose.
        auto bound = *metricsAddress;
        bound.port = operatorsAcceptor->local_endpoint().port();
        if (metricsAddress->port == 0) checkOperatorsPort(bound.port, httpPort, kestrunePorts);
        logf("serving metrics and readiness on {}", ops::describe(bound));
        metrics.emplace(kestrunePorts, RELAY_VERSION,
                        ops::LiveSources{[&ports] { return ports.counts(); },
                                         [&control] { return control.connections(); },
                                         &budget},
                        relayMetricLabels());
        relayMetrics.emplace(*metrics);
        serverSettings.metrics = &*metrics;
    }
    // Where the kernel's socket table cannot be read (no netlink in a sandbox, say), the
    // relay still works, with less to go on: say so once.
    const bool knowsSockets = net::socketTableReadable();
    if (!knowsSockets) {
        logLine("the kernel's socket table cannot be read here: replies are not checked "
                "against the worker's socket, and a hold after a time-out ends on time alone");
    }
    WorkerHabits habits = initialHabits(kestrunePorts, &*portState);
    LineRate shortageLines(std::chrono::seconds(5));
    const RelaySettings relaySettings{ports,     relayLimits(options.timeout),
                                      &budget,   &*portState,
                                      ephemeral, &control,
                                      relayMetrics ? &*relayMetrics : nullptr,
                                      &habits,   knowsSockets,
                                      &shortageLines};
    drainInheritedHolds(loops.first().get_executor(), relaySettings);
    const auto descriptors = descriptorPlan(kestrunePorts.size(), operatorsAcceptor.has_value());
    serverSettings.connectionLimit = descriptors.clientConnections;
    // Besides client connections: what is kept back, and the operators' share.
    serverSettings.descriptorsElsewhere = descriptors.reserved + descriptors.operatorsConnections;
    http::Handler mux = makeRelayHandler(relaySettings);
    // The response has its own write limit from the moment it is ready, so the handler
    // only needs a bound against a fault of its own.
    serverSettings.handlerTimeout =
        longestHandling(relaySettings.limits) + std::chrono::seconds(1);
    try {
        boost::asio::signal_set signals(loops.first(), SIGTERM, SIGINT);
        signals.async_wait([&](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            const auto bound = stopBound(serverSettings, relaySettings.limits);
            boost::asio::co_spawn(
                loops.first(), stopGracefully(signal, control, signals, bound, *portState),
                boost::asio::detached);
        });
        // Operators and their tools send these out of habit (a reload, a log rotation):
        // there is nothing to reload, and their default action would end the process with
        // payments at the workers.
        boost::asio::signal_set habits(loops.first(), SIGHUP, SIGUSR1, SIGUSR2);
        std::function<void(const boost::system::error_code&, int)> ignoreHabit =
            [&](const boost::system::error_code& ec, int signal) {
                if (ec) return;
                logf("ignored signal {} ({}): there is nothing to reload", signal,
                     sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
                habits.async_wait(ignoreHabit);
            };
        habits.async_wait(ignoreHabit);
        // A server that ends by an exception would leave its port open and deaf.
        const auto endOnFailure = [](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                logFatal(e.what());
            }
        };
        boost::asio::co_spawn(loops.first(),
                              http::serve(acceptor, loops, std::move(mux), serverSettings, control),
                              endOnFailure);
        // Never stopped: /ready answers the balancers until the process ends.
        http::ServerControl operatorsControl;
        if (operatorsAcceptor) {
            http::ServerSettings operatorsSettings;
            operatorsSettings.headerLimit = 16 * 1024;
            operatorsSettings.budget = &budget;  // its connections' heads are charged too
            operatorsSettings.handlerTimeout = std::chrono::seconds(10);
            // Scrapers and probes send their request as soon as they connect: one that has
            // not within a few seconds holds a place another probe needs.
            operatorsSettings.firstRequestTimeout = std::chrono::seconds(3);
            operatorsSettings.connectionLimit = descriptors.operatorsConnections;
            auto operatorsHandler = ops::makeOperatorsHandler(
                ops::OperatorsSources{metrics ? &*metrics : nullptr,
                                      [&control] { return control.stopping(); },
                                      [&ports] { return ports.counts(); }});
            boost::asio::co_spawn(operatorsLoop.first(),
                                  http::serve(*operatorsAcceptor, operatorsLoop,
                                              std::move(operatorsHandler), operatorsSettings,
                                              operatorsControl),
                                  endOnFailure);
            // The process ends with _Exit, never by returning: the thread is not joined.
            std::thread([&operatorsLoop] { operatorsLoop.run(); }).detach();
        }
        // What systemctl status shows, read at one instant of the pool; a port held for a
        // drain counts as busy.
        const std::function<ServiceCounts()> serviceCounts = [&] {
            const auto pool = ports.counts();
            ServiceCounts counts;
            counts.free = pool.free;
            counts.setAside = pool.setAside;
            counts.busy = pool.leased;
            counts.requestsServed = control.requestsServed();
            counts.stopping = control.stopping();
            return counts;
        };
        // At once, on the stopping thread: a stop with nothing in flight exits before
        // anything posted to a loop would run. The counts are safe from any thread.
        control.onStop([&] { notifyStatus(statusLine(serviceCounts())); });
        // Start-up has succeeded: the acceptor listens, and serves once the loops run.
        boost::asio::co_spawn(loops.first(), reportServing(serviceCounts, statusInterval),
                              boost::asio::detached);
        boost::asio::co_spawn(loops.first(), keepRecords(*portState, recordCheckInterval),
                              boost::asio::detached);
        loops.run();
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
    logFatal("http: server closed");
}
