#include "app/build_relay.hpp"

#include <fmt/chrono.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "app/descriptor_budget.hpp"
#include "base/log.hpp"
#include "net/listen_socket.hpp"
#include "net/socket_table.hpp"
#include "ops/operators.hpp"
#include "relay/port_rules.hpp"
#include "relay_version.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay {
namespace {

// The pool's counts as the operators' side shows them (metrics and /ready), which knows
// nothing of the pool.
ops::PortCounts operatorsCounts(const PortPool& ports) {
    const auto pool = ports.counts();
    return {pool.free, pool.leased, pool.setAside, pool.waiters, pool.leasedWithoutListener};
}

// This host's shortages (out of descriptors) can come thousands of times a second: one
// line every few seconds, with a count of those held back.
constexpr std::chrono::seconds shortageLineInterval{5};

[[noreturn]] void refuse(std::string reason) { throw std::runtime_error(std::move(reason)); }

// Once start-up has opened what it keeps: room kept for an exchange on every worker port,
// and each listener's connections capped to what is left, so that no crowd of clients or
// of operators' tools can leave a reply without a descriptor to accept it with.
DescriptorPlan descriptorPlan(std::size_t workerPorts, bool operatorsListener) {
    rlimit limit{};
    std::size_t descriptors = 1 << 20;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    }
    // Where /proc cannot say, what a start-up opens with a few event loops, generously.
    const auto open = openDescriptorsNow().value_or(64 + 2 * workerPorts);
    const auto plan = planDescriptors(descriptors, open, workerPorts, operatorsListener);
    if (plan.limit < plan.reserved + 64) {
        logf("the descriptor limit, {}, leaves room for only {} client connections at once once "
             "{} are kept for the exchanges and the rest of the process: raise it (LimitNOFILE=)",
             plan.limit, plan.clientConnections, plan.reserved);
    }
    return plan;
}

// A socket passed in by the service manager replaces -http, and the start line names
// the port it listens on.
tcp::acceptor openHttpSocket(asio::io_context& loop, const Config& config) {
    if (auto passed = net::adoptPassedSocket(loop, config.passedSocket)) return std::move(*passed);
    auto refused = refusedListenPort(config.httpPort);
    if (!refused) {
        try {
            return net::listenAll(loop, static_cast<unsigned short>(config.httpPort));
        } catch (const std::exception& e) {
            refused = e.what();
        }
    }
    logf("starting server on port {}", config.httpPort);
    refuse(std::move(*refused));
}

// Every few seconds, makes again any port record removed under the relay, so that a
// process after this one still finds what it holds.
asio::awaitable<void> keepRecords(PortState& portState, std::chrono::steady_clock::duration interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        portState.restoreRemoved();
    }
}

// Reads the kernel's table of listening sockets every `interval` and tells the pool what
// listens; a table that can no longer be read is said once, and the pool then judges the
// ports by their payments alone until it can be read again.
asio::awaitable<void> watchListeners(PortPool& ports, net::ListenerTable& table,
                                     std::chrono::steady_clock::duration interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<std::uint16_t> listening;
    bool unreadable = false;
    for (;;) {
        timer.expires_after(interval);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (table.read(listening)) {
            if (std::exchange(unreadable, false)) {
                logLine("the kernel's table of listening sockets can be read again");
            }
            ports.observeListeners(listening);
        } else if (!std::exchange(unreadable, true)) {
            logLine("the kernel's table of listening sockets cannot be read: a worker that is "
                    "down is found by the payments sent to it until it can");
            ports.forgetListeners();
        }
    }
}

// A server that ends by an exception would leave its port open and deaf.
void endOnFailure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
}

// A listener's TLS context from its files: a file that does not load ends the start.
std::unique_ptr<net::TlsContext> loadTls(const net::TlsFiles& files, std::string_view listener) {
    try {
        return std::make_unique<net::TlsContext>(files);
    } catch (const std::exception& e) {
        refuse(fmt::format("{}: {}", listener, e.what()));
    }
    return nullptr;
}

std::string describeCertificate(const net::CertificateFacts& facts) {
    const auto days = std::chrono::floor<std::chrono::days>(
        std::chrono::system_clock::from_time_t(facts.notAfter) - std::chrono::system_clock::now());
    return fmt::format("certificate {}, expires {:%Y-%m-%d %H:%M:%S} UTC ({} days from now){}{}",
                       facts.subject, fmt::gmtime(facts.notAfter), days.count(),
                       days.count() < 0 ? ": EXPIRED" : "",
                       !facts.ocspProblem.empty() ? fmt::format("; no OCSP response stapled: {}", facts.ocspProblem)
                       : facts.ocspNextUpdate == 0
                           ? std::string()
                           : fmt::format("; OCSP response stapled, next update {:%Y-%m-%d %H:%M:%S} UTC",
                                         fmt::gmtime(facts.ocspNextUpdate)));
}

void logTls(const net::TlsContext& tls, std::string_view listener) {
    logf("TLS on {}: {}{}", listener, describeCertificate(tls.certificate()),
         tls.files().clientCa.empty()
             ? std::string("; any client may connect")
             : fmt::format("; client certificates signed by {} required", tls.files().clientCa));
}

}  // namespace

bool Relay::reloadTls() {
    bool any = false;
    const auto reload = [&](net::TlsContext* tls, std::string_view listener) {
        if (!tls) return;
        any = true;
        if (auto failure = tls->reload()) {
            logf("TLS on {}: reload failed, keeping the current certificate: {}", listener,
                 *failure);
            return;
        }
        logf("TLS on {}: reloaded: {}", listener, describeCertificate(tls->certificate()));
    };
    reload(tls_.get(), "the HTTP port");
    reload(operatorsTls_.get(), "the operators' listener");
    if (metrics_) publishCertificates();
    return any;
}

void Relay::publishCertificates() {
    if (tls_) metrics_->certificateExpires("http", static_cast<double>(tls_->certificate().notAfter));
    if (operatorsTls_) {
        metrics_->certificateExpires("operators",
                                     static_cast<double>(operatorsTls_->certificate().notAfter));
    }
}

Relay::Relay(const Config& config)
    : config_(config),
      budget_(config.memoryBudget),
      ports_(config.kestrunePorts, std::chrono::steady_clock::now, config.backoffs),
      shortageLines_(shortageLineInterval) {
    setLogQueueLines(config_.logQueueLineLimit);
    setLogExitBound(config_.logExitWait);
    const auto& kestrunePorts = config_.kestrunePorts;
    try {
        portState_.emplace(config_.stateDirectory, kestrunePorts, longestExchange(config_.relay));
    } catch (const std::exception& e) {
        refuse(e.what());
    }
    // Opened with the port records, before anything is served: a store that cannot be
    // opened ends the start, and its files are among what start-up holds.
    {
        SqliteStoreSettings store;
        store.file = config_.idempotencyStore.empty()
                         ? config_.stateDirectory.path / idempotencyStoreFileName
                         : config_.idempotencyStore;
        store.maxBytes = config_.idempotencyStoreBytes;
        store.budget = &budget_;
        store.rules.retentionMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      config_.idempotencyRetention)
                                      .count();
        // A claim is sent or given back within its wait for a port and the store's writes;
        // one that stands longer was left by a process that ended before its send.
        store.rules.claimMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  config_.relay.portWait + std::chrono::seconds(30))
                                  .count();
        try {
            idempotency_ = std::make_unique<SqliteIdempotencyStore>(std::move(store));
        } catch (const std::exception& e) {
            refuse(e.what());
        }
    }
    if (!portState_->knowsBoot()) {
        logLine("could not read this boot's id: port holds recorded before a reboot are kept "
                "until their time as well");
    }

    loops_ = std::make_unique<net::EventLoops>(config_.eventLoops);
    // A loop makes its reactor (three descriptors) when it first meets a socket: made now,
    // so that they are among what is counted before the descriptors are shared out, and
    // not taken later from the room kept for the exchanges.
    loops_->forEach([](asio::io_context& loop) { tcp::socket touch(loop); });
    acceptor_.emplace(openHttpSocket(loops_->first(), config_));
    // -http 0 lets the kernel choose: name the port clients can reach.
    httpPort_ = acceptor_->local_endpoint().port();
    logf("starting server on port {}", httpPort_);
    if (config_.tls) {
        tls_ = loadTls(*config_.tls, "the HTTP port");
        logTls(*tls_, "the HTTP port");
    }
    if (auto refused = refusedAgainstHttpPort(kestrunePorts, httpPort_)) refuse(*refused);
    try {
        portState_->lockServedPort(httpPort_);
    } catch (const std::exception& e) {
        refuse(e.what());
    }

    // Opened before anything is served, so that a port it cannot have ends the start. It
    // runs on an event loop of its own: a scrape, which reads /proc, never holds up a
    // payment.
    operatorsLoop_ = std::make_unique<net::EventLoops>(1);
    if (const auto& address = config_.operators) {
        const auto checkPort = [&](std::int64_t port) {
            if (auto refused = refusedOperatorsPort(port, httpPort_, kestrunePorts)) {
                refuse(fmt::format("{}: {}", ops::metricsVariable, *refused));
            }
        };
        checkPort(address->port);
        try {
            operatorsAcceptor_.emplace(ops::listenForOperators(operatorsLoop_->first(), *address));
        } catch (const std::exception& e) {
            refuse(fmt::format("{}: {}", ops::metricsVariable, e.what()));
        }
        // Port 0 lets the kernel choose: check and name the port it chose.
        auto bound = *address;
        bound.port = operatorsAcceptor_->local_endpoint().port();
        if (address->port == 0) checkPort(bound.port);
        operatorsPort_ = bound.port;
        logf("serving metrics and readiness on {}", ops::describe(bound));
        if (config_.operatorsTls) {
            operatorsTls_ = loadTls(*config_.operatorsTls, "the operators' listener");
            logTls(*operatorsTls_, "the operators' listener");
        }
        metrics_.emplace(kestrunePorts, RELAY_VERSION,
                         ops::LiveSources{[this] { return operatorsCounts(ports_); },
                                          [this] { return control_.connections(); }, &budget_,
                                          [this] {
                                              if (!idempotency_) return ops::IdempotencyFigures{};
                                              const auto& counts = idempotency_->counts();
                                              return ops::IdempotencyFigures{
                                                  counts.records.load(), counts.bytes.load(),
                                                  counts.lateRepliesStored.load()};
                                          }},
                         relayMetricLabels());
        relayMetrics_.emplace(*metrics_);
        publishCertificates();
    }
    // Where the kernel's socket table cannot be read (no netlink in a sandbox, say), the
    // relay still works, with less to go on: say so once.
    const bool knowsSockets = net::socketTableReadable();
    if (!knowsSockets) {
        logLine("the kernel's socket table cannot be read here: replies are not checked "
                "against the worker's socket, a hold after a time-out ends on time alone, and "
                "a worker that is down is found by the payments sent to it");
    } else if (config_.listenerCheckInterval > Clock::duration::zero()) {
        // Read once before anything is served, so that the first payments, and the first
        // readiness check, already pass over the ports that nothing listens on.
        listenerTable_.emplace(kestrunePorts);
        // Its reactor, made now, is among what is counted before descriptors are shared.
        operatorsLoop_->forEach([](asio::io_context& loop) { asio::steady_timer touch(loop); });
        std::vector<std::uint16_t> listening;
        if (listenerTable_->read(listening)) ports_.observeListeners(listening);
        asio::co_spawn(operatorsLoop_->first(),
                       watchListeners(ports_, *listenerTable_, config_.listenerCheckInterval),
                       asio::detached);
    }
    habits_ = initialHabits(kestrunePorts, &*portState_);
    relaySettings_.reset(new RelaySettings{ports_, config_.relay, &budget_, &*portState_,
                                           config_.outgoingPorts, &control_,
                                           relayMetrics_ ? &*relayMetrics_ : nullptr, &habits_,
                                           knowsSockets, &shortageLines_});
    relaySettings_->workerCheckInterval = config_.workerCheckInterval;
    relaySettings_->workerUid = config_.workerUid;
    relaySettings_->idempotency = idempotency_.get();
    drainInheritedHolds(loops_->first().get_executor(), *relaySettings_);
    const auto descriptors = descriptorPlan(kestrunePorts.size(), operatorsAcceptor_.has_value());

    serverSettings_.readTimeout = config_.client.read;
    serverSettings_.firstRequestTimeout = config_.client.firstRequest;
    serverSettings_.writeTimeout = config_.client.write;
    // The response has its own write limit from the moment it is ready, so the handler
    // only needs a bound against a fault of its own.
    serverSettings_.handlerTimeout = longestHandling(config_.relay) + config_.client.handlerMargin;
    serverSettings_.budget = &budget_;
    if (metrics_ || config_.accessLog) {
        httpObserver_.emplace(metrics_ ? &*metrics_ : nullptr, config_.accessLog,
                              config_.trustedProxies);
        serverSettings_.observer = &*httpObserver_;
    }
    serverSettings_.requestIds = config_.requestIds;
    serverSettings_.socketRecordsAhead = config_.socketRecordsAhead;
    serverSettings_.connectionLimit = descriptors.clientConnections;
    // Besides client connections: what is kept back, and the operators' share.
    serverSettings_.descriptorsElsewhere = descriptors.reserved + descriptors.operatorsConnections;
    serverSettings_.tls = tls_.get();
    asio::co_spawn(loops_->first(),
                   http::serve(*acceptor_, *loops_, makeRelayHandler(*relaySettings_),
                               serverSettings_, control_),
                   endOnFailure);

    if (operatorsAcceptor_) {
        http::ServerSettings operatorsSettings;
        operatorsSettings.headerLimit = config_.operatorsLimits.headerLimit;
        operatorsSettings.budget = &budget_;  // its connections' heads are charged too
        operatorsSettings.handlerTimeout = config_.operatorsLimits.handler;
        operatorsSettings.firstRequestTimeout = config_.operatorsLimits.firstRequest;
        operatorsSettings.connectionLimit = descriptors.operatorsConnections;
        operatorsSettings.tls = operatorsTls_.get();
        auto operatorsHandler = ops::makeOperatorsHandler(
            ops::OperatorsSources{metrics_ ? &*metrics_ : nullptr,
                                  [this] { return control_.stopping(); },
                                  [this] { return operatorsCounts(ports_); }});
        asio::co_spawn(operatorsLoop_->first(),
                       http::serve(*operatorsAcceptor_, *operatorsLoop_,
                                   std::move(operatorsHandler), operatorsSettings,
                                   operatorsControl_),
                       endOnFailure);
    }
    asio::co_spawn(loops_->first(), keepRecords(*portState_, config_.recordCheckInterval), asio::detached);
}

Relay::~Relay() {
    stop();
    // Its last answers go to the loops, which must still be there to take them.
    if (idempotency_) idempotency_->close();
    // The acceptors before the loops they belong to; the loops, with the coroutines left
    // on them, before what those coroutines hold.
    acceptor_.reset();
    operatorsAcceptor_.reset();
    loops_.reset();
    operatorsLoop_.reset();
}

void Relay::run() {
    std::jthread operators([this] { operatorsLoop_->run(); });
    loops_->run();
    operatorsLoop_->stop();
}

void Relay::stop() {
    loops_->stop();
    operatorsLoop_->stop();
}

asio::awaitable<int> Relay::stopGracefully(int signal) {
    logf("stopping on signal {}: taking no new requests, finishing {} connections and {} "
         "exchanges in flight",
         signal, control_.connections(), control_.workInFlight());
    control_.beginStop();
    const auto bound = stopBound();
    const bool settled = co_await control_.settled(std::chrono::steady_clock::now() + bound);
    if (!settled) {
        logf("stopped after {} seconds with {} connections and {} exchanges still in "
             "flight; kestrune ports still held: {}",
             std::chrono::ceil<std::chrono::seconds>(bound).count(), control_.connections(),
             control_.workInFlight(), fmt::join(portState_->heldPorts(), " "));
        co_return 1;
    }
    // Held for an earlier process's exchange, or for one of this process's own whose worker
    // took a payment it has not answered: the records say which to the next process.
    if (const auto held = portState_->heldPorts(); !held.empty()) {
        logf("stopped: everything in flight was finished; kestrune ports still held, as their "
             "records keep saying for the next process: {}",
             fmt::join(held, " "));
        co_return 0;
    }
    logLine("stopped: everything in flight was finished");
    co_return 0;
}

Clock::duration Relay::stopBound() const {
    // A request still waiting for a port may have one at the end of its wait, and its
    // exchange then runs its course.
    return serverSettings_.readTimeout +
           std::max(serverSettings_.handlerTimeout + serverSettings_.writeTimeout,
                    config_.relay.portWait + longestExchange(config_.relay));
}

std::unique_ptr<Relay> buildRelay(const Config& config) { return std::make_unique<Relay>(config); }

}  // namespace relay
