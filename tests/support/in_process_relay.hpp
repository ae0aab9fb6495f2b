#pragma once
// The relay runs inside the test process, built by the binary's own buildRelay, on an
// event loop thread of its own, with limits of a few hundred milliseconds: the cases that
// wait out a limit take a fraction of a second instead of ten, and the server's parts can
// be looked at directly (its pool, its counts in flight, its log).
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/build_relay.hpp"
#include "http/server_control.hpp"
#include "base/memory_budget.hpp"
#include "ops/metrics.hpp"
#include "support/time_scale.hpp"

namespace testing_support {

using namespace std::chrono_literals;

struct InProcessLimits {
    std::chrono::steady_clock::duration read = scaled(200ms);
    std::chrono::steady_clock::duration write = scaled(200ms);
    std::chrono::steady_clock::duration replyWait = scaled(200ms);
    std::chrono::steady_clock::duration sendBound = scaled(200ms);
    std::chrono::steady_clock::duration portWait = scaled(100ms);
    // A held port's worker is looked for this often, and a failed worker's port is set
    // aside for these back-offs (the first, doubling up to the longest).
    std::chrono::steady_clock::duration workerCheckInterval = scaled(50ms);
    // The kernel's table of listening sockets is read this often; zero: never, so that
    // a case sees what the payments alone make of a worker that is down.
    std::chrono::steady_clock::duration listenerCheckInterval = scaled(20ms);
    std::chrono::steady_clock::duration firstBackoff = scaled(100ms);
    std::chrono::steady_clock::duration longestBackoff = scaled(500ms);
    // The operators' listener's limit from the accept to a scrape's or probe's request.
    std::chrono::steady_clock::duration operatorsFirstRequest = scaled(200ms);
    std::size_t memoryBudget = 256 << 20;
    // The access log's line for each request, as KESTRUNE_RELAY_ACCESS_LOG=1 has it.
    bool accessLog = false;
    // The operators' listener on a port of the kernel's choosing, and with it the metrics.
    bool metrics = false;
    // Where the port records live; empty: a fresh directory of the relay's own, removed
    // with it. A case that starts a second relay after the first names one for both.
    std::filesystem::path stateDirectory;
    // TLS on the HTTP port.
    std::optional<relay::net::TlsFiles> tls;
};

// The configuration an in-process relay runs with: the binary's, with `limits`.
relay::Config inProcessConfig(const std::vector<std::int64_t>& workerPorts,
                              const InProcessLimits& limits);

class InProcessRelay {
public:
    explicit InProcessRelay(const std::vector<std::int64_t>& workerPorts,
                            InProcessLimits limits = {});
    InProcessRelay(const InProcessRelay&) = delete;
    InProcessRelay& operator=(const InProcessRelay&) = delete;
    ~InProcessRelay();

    std::int64_t httpPort() const { return httpPort_; }
    const InProcessLimits& limits() const { return limits_; }
    // Every line logged since the start, each "YYYY/MM/DD HH:MM:SS message", as the
    // relay's standard error has it.
    std::string log() const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds bound = 10s) const;

    // The relay's graceful stop, as a signal starts the binary's: waits for it to end
    // and gives the status the binary would leave with. The relay is then stopped; its
    // destructor ends it as the binary ends.
    int stopGracefully(int signal = 15);

    // The ports in the pool now, head first.
    std::vector<std::int64_t> freePorts() const { return relay_->ports().snapshot(); }
    // Requests waiting for a port now.
    std::size_t portWaiters() const { return relay_->ports().counts().waiters; }
    const relay::http::ServerControl& control() const { return relay_->control(); }
    const relay::MemoryBudget& budget() const { return relay_->budget(); }
    // The operators' listener's port (with `metrics`), and the metrics it serves.
    std::optional<std::int64_t> operatorsPort() const { return relay_->operatorsPort(); }
    const relay::ops::Metrics* metrics() const { return relay_->metrics(); }

private:
    InProcessLimits limits_;
    bool ownStateDirectory_ = false;
    std::filesystem::path stateDirectory_;
    mutable std::mutex logMutex_;
    mutable std::condition_variable logged_;
    std::string log_;
    std::unique_ptr<relay::Relay> relay_;
    std::int64_t httpPort_ = 0;
    std::thread thread_;
};

}  // namespace testing_support
