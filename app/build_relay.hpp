#pragma once
// The whole running relay made from its configuration, in one place: the memory budget,
// the port records and the pool, the habits learned, the event loops, the HTTP front
// with its access log, request ids and metrics, the operators' listener when one is
// configured, and the relay handler behind the router. main runs it, and the in-process
// tests run the same wiring with limits of their own.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/config.hpp"
#include "app/relay_metrics.hpp"
#include "base/line_rate.hpp"
#include "base/memory_budget.hpp"
#include "http/server.hpp"
#include "http/server_control.hpp"
#include "net/event_loops.hpp"
#include "net/socket_table.hpp"
#include "ops/http_observer.hpp"
#include "ops/metrics.hpp"
#include "relay/port_pool.hpp"
#include "relay/idempotency_store.hpp"
#include "relay/port_state.hpp"
#include "relay/relay_handler.hpp"

namespace relay {

class Relay {
public:
    // Opens everything the relay keeps, saying so in the log as it goes, and sets the
    // servers and the drains of inherited holds going on its loops, which run once run()
    // is called. Throws std::runtime_error with the reason a start cannot go on (after
    // any line that comes before it): a process ends on it.
    explicit Relay(const Config& config);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    // Runs stop(), then closes everything, the loops' unfinished work first. The thread
    // that called run() must have returned from it.
    ~Relay();

    // Serves: the relay's event loops, the first on the calling thread, and the
    // operators' listener on a thread of its own. Returns once stop() has been asked and
    // every one of those threads has ended.
    void run();
    // Ends run(): each loop stops after the step it is in. At once, from any thread, the
    // relay's own loops included; no request is finished first (see beginStop).
    void stop();

    // Stops without losing a payment: no new connections, every request already under
    // way answered, every worker port still waiting for a late reply drained, within
    // stopBound(). Its status for the process: 1 when the bound cut it short, the ports
    // still held named in the log (their records keep them from the next process's
    // clients); else 0. The loops go on running: stop() ends them. On the first loop.
    boost::asio::awaitable<int> stopGracefully(int signal);

    // The longest that anything under way can still take once the stop begins: a
    // request's head and body (read limit), then its handling and response, or its
    // exchange through the drain of a late reply, whichever ends later. A hold taken over
    // from an earlier process is not waited for: its record outlives this process as it
    // outlived the last.
    Clock::duration stopBound() const;

    // Loads the TLS files of each listener that has TLS again (a renewed certificate):
    // new handshakes use them, connections already made keep what they began with, and a
    // file that does not load is logged and the current certificate kept. False: neither
    // listener has TLS, there is nothing to reload. From any thread; it reads files.
    bool reloadTls();
    bool hasTls() const { return tls_ || operatorsTls_; }

    std::int64_t httpPort() const { return httpPort_; }
    // The port the operators' listener listens on; nothing while it is off.
    std::optional<std::int64_t> operatorsPort() const { return operatorsPort_; }
    boost::asio::io_context& firstLoop() { return loops_->first(); }
    PortPool& ports() { return ports_; }
    const PortPool& ports() const { return ports_; }
    http::ServerControl& control() { return control_; }
    const http::ServerControl& control() const { return control_; }
    const MemoryBudget& budget() const { return budget_; }
    PortState& portState() { return *portState_; }
    SqliteIdempotencyStore& idempotency() { return *idempotency_; }
    // Null while the metrics are off.
    const ops::Metrics* metrics() const { return metrics_ ? &*metrics_ : nullptr; }

private:
    // The certificates' expiry, in the metrics.
    void publishCertificates();

    Config config_;
    MemoryBudget budget_;
    std::optional<PortState> portState_;  // an optional: a PortState cannot be moved
    // The keyed payments' records, on a thread of its own.
    std::unique_ptr<SqliteIdempotencyStore> idempotency_;
    PortPool ports_;
    http::ServerControl control_;
    // Never stopped: /ready answers the balancers until the relay ends.
    http::ServerControl operatorsControl_;
    WorkerHabits habits_;
    LineRate shortageLines_;
    std::optional<ops::Metrics> metrics_;
    // The relay's events, counted in metrics_.
    std::optional<RelayMetrics> relayMetrics_;
    // The HTTP server's observer: the metrics' counts and the access log's lines.
    std::optional<ops::HttpObserver> httpObserver_;
    std::unique_ptr<RelaySettings> relaySettings_;
    http::ServerSettings serverSettings_;
    // Each listener's TLS context, if it has TLS.
    std::unique_ptr<net::TlsContext> tls_;
    std::unique_ptr<net::TlsContext> operatorsTls_;
    std::int64_t httpPort_ = 0;
    std::optional<std::int64_t> operatorsPort_;
    // Stopped and closed first, in ~Relay, with every coroutine still holding what is
    // above.
    std::unique_ptr<net::EventLoops> loops_;
    std::unique_ptr<net::EventLoops> operatorsLoop_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::optional<boost::asio::ip::tcp::acceptor> operatorsAcceptor_;
    // Read between payments, on the operators' loop; nothing where the kernel's socket
    // table cannot be read.
    std::optional<net::ListenerTable> listenerTable_;
};

// The running relay of `config`; throws as Relay's constructor does.
std::unique_ptr<Relay> buildRelay(const Config& config);

}  // namespace relay
