// kestrune-relay: an HTTP front for kestrune payment workers on this host.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "app/build_relay.hpp"
#include "app/config.hpp"
#include "app/reloader.hpp"
#include "app/service_notify.hpp"
#include "base/log.hpp"
#include "base/memory_budget.hpp"
#include "ops/journal_fields.hpp"
#include "relay_version.hpp"

namespace {

// How often systemctl status's line is brought up to date.
constexpr std::chrono::seconds statusInterval{5};
// How often a finished stop looks whether its last lines are out: a wait of a few
// milliseconds more is nothing at an exit.
constexpr std::chrono::milliseconds logFlushPoll{10};

// Every client connection and every exchange in flight holds descriptors: allow as
// many as the hard limit permits rather than the small default soft limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Whether start-up took the socket a service manager passed in (it refuses to start on
// one it cannot take): its variables named this process and at least one descriptor.
bool servesPassedSocket(const relay::net::PassedVariables& passed) {
    return passed.pid == std::to_string(getpid()) && !passed.fds.empty() && passed.fds != "0";
}

// The configuration, from the command line and the environment, with the lines start-up
// logs on the way. When it stops the start: for the command line (-help, or a mistake)
// the usage text on standard error and status 2; -version, the version on standard
// output and status 0; else the reason in the log and status 1.
relay::Config configOrExit(int argc, char** argv) {
    using namespace relay;
    const std::string programName = argc > 0 ? argv[0] : "kestrune-relay";
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    auto read = readConfig(programName, args, processSources());
    if (read.status == 2) {
        std::fputs(read.usage.c_str(), stderr);
        std::exit(2);
    }
    if (read.version) {
        std::fputs("kestrune-relay " RELAY_VERSION "\n", stdout);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    if (!read.config) {
        const std::string reason = std::move(read.lines.back());
        read.lines.pop_back();
        for (const auto& line : read.lines) logLine(line);
        logFatal(reason);
    }
    for (const auto& line : read.lines) logLine(line);
    return std::move(*read.config);
}

// The stop a signal asks for: the relay's graceful stop (see Relay::stopGracefully),
// whose status the process leaves with once the relay's loops have ended. A second
// signal ends the process at once, with status 1: not even the loops' current steps are
// waited for.
//
// Once the stop has its status, the last lines get their time to reach standard error
// (up to logExitBound, by `flushedBy`) while the loops still run: a drain the stop does
// not wait for (a hold on a worker that still listens, or one taken over from an earlier
// process) goes on taking a late reply in, logging it and settling its record, and one
// that has begun to read a reply is waited for within that time, however fast or slow
// the log's reader. A second signal then no longer cuts the stop short.
boost::asio::awaitable<void> stopOnSignal(int signal, relay::Relay& relay,
                                          boost::asio::signal_set& signals,
                                          std::optional<int>& exitStatus,
                                          std::chrono::steady_clock::time_point& flushedBy) {
    using namespace relay;
    notifyStopping();
    const auto& portState = relay.portState();
    signals.async_wait([&portState](const boost::system::error_code& ec, int again) {
        if (ec) return;
        logf("stopping at once on a second signal {}; kestrune ports still held: {}", again,
             fmt::join(portState.heldPorts(), " "));
        exitAfterLog(1);
    });
    const auto status = co_await relay.stopGracefully(signal);
    // Still caught (the set stays open), so that a signal now is neither taken for a
    // second stop nor left to its default action.
    signals.cancel();
    flushedBy = std::chrono::steady_clock::now() + logExitBound();
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    while ((!flushLog(std::chrono::milliseconds(0)) || relay.control().workInFlight() > 0) &&
           std::chrono::steady_clock::now() < flushedBy) {
        poll.expires_after(logFlushPoll);
        co_await poll.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    exitStatus = status;
    relay.stop();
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
    // Under systemd the journal is told each line's priority and what it names.
    relay::setJournalClassifier(relay::ops::journalFields);
    const Config config = configOrExit(argc, argv);
    relay::keepLargeBodiesOutOfTheHeap();
    raiseDescriptorLimit();
    std::unique_ptr<Relay> relay;
    try {
        relay = buildRelay(config);
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
    // A socket passed in wins over -http, which is then never bound: an operator who set
    // it (in the service's options, say) would otherwise look for the relay on a port
    // where nothing listens.
    if (config.httpPortGiven && servesPassedSocket(config.passedSocket)) {
        logf("-http {} is not used: serving the socket passed in, on port {}", config.httpPort,
             relay->httpPort());
    }
    std::optional<int> exitStatus;
    std::chrono::steady_clock::time_point flushedBy;
    try {
        auto& loop = relay->firstLoop();
        boost::asio::signal_set signals(loop, SIGTERM, SIGINT);
        signals.async_wait([&](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            boost::asio::co_spawn(loop,
                                  stopOnSignal(signal, *relay, signals, exitStatus, flushedBy),
                                  boost::asio::detached);
        });
        // Operators and their tools send these out of habit (a reload, a log rotation), and
        // their default action would end the process with payments at the workers. SIGHUP
        // reloads the TLS certificates, where there are any: a renewal needs no restart.
        boost::asio::signal_set habits(loop, SIGHUP, SIGUSR1, SIGUSR2);
        // Read from disk on a thread of its own, so that no loop waits on a file; one thread
        // however many SIGHUPs come. The relay outlives it: the process ends by _Exit, never
        // by destroying the relay.
        std::optional<relay::Reloader> reloader;
        if (relay->hasTls()) reloader.emplace([&relay] { relay->reloadTls(); });
        std::function<void(const boost::system::error_code&, int)> ignoreHabit =
            [&](const boost::system::error_code& ec, int signal) {
                if (ec) return;
                if (signal == SIGHUP && reloader) {
                    reloader->request();
                } else {
                    logf("ignored signal {} ({}): there is nothing to reload", signal,
                         sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
                }
                habits.async_wait(ignoreHabit);
            };
        habits.async_wait(ignoreHabit);
        // What systemctl status shows, read at one instant of the pool; a port held for a
        // drain counts as busy.
        const std::function<ServiceCounts()> serviceCounts = [&relay] {
            const auto pool = relay->ports().counts();
            ServiceCounts counts;
            counts.free = pool.free;
            counts.setAside = pool.setAside;
            counts.busy = pool.leased;
            counts.requestsServed = relay->control().requestsServed();
            counts.stopping = relay->control().stopping();
            return counts;
        };
        // At once, on the stopping thread: a stop with nothing in flight ends the loops
        // before anything posted to one would run. The counts are safe from any thread.
        relay->control().onStop([&] { notifyStatus(statusLine(serviceCounts())); });
        // Start-up has succeeded: the acceptor listens, and serves once the loops run.
        boost::asio::co_spawn(loop, reportServing(serviceCounts, statusInterval),
                              boost::asio::detached);
        relay->run();
        if (!exitStatus) logFatal("http: server closed");
        // The one way out of a relay that has served. Its stop ends the loops and run()
        // returns once every thread of the relay has ended, as for a relay in a test; then
        // what is left of the last lines' time passes, and the process ends by _Exit, here,
        // while the signal sets above still catch their signals. Unlike a test's relay it is
        // not destroyed first: what is left on its loops (the drain of a late reply, an
        // exchange a stop cut short) holds its port's record, and destroying it would record
        // the port settled, for a next process that must keep it; nor are static objects,
        // whose log writer may be held in a write to a reader that has stalled.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            flushedBy - std::chrono::steady_clock::now());
        exitAfterLog(*exitStatus, std::max(left, std::chrono::milliseconds(0)));
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
}
