#pragma once
// The HTTP front and the relay handler run inside the test process, on an event loop
// thread of their own, with limits of a few hundred milliseconds: the cases that wait
// out a limit take a fraction of a second instead of ten, and the server's parts can be
// looked at directly (its pool, its counts in flight, its log).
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

#include "net/event_loops.hpp"
#include "http/server.hpp"
#include "http/server_control.hpp"
#include "base/memory_budget.hpp"
#include "relay/port_pool.hpp"
#include "relay/port_state.hpp"
#include "relay/relay_handler.hpp"

namespace testing_support {

using namespace std::chrono_literals;

struct InProcessLimits {
    std::chrono::steady_clock::duration read = 500ms;
    std::chrono::steady_clock::duration write = 500ms;
    std::chrono::steady_clock::duration replyWait = 500ms;
    std::chrono::steady_clock::duration sendBound = 500ms;
    std::chrono::steady_clock::duration portWait = 250ms;
    std::size_t memoryBudget = 256 << 20;
};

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

    // The ports in the pool now, head first.
    std::vector<std::int64_t> freePorts() const { return ports_.snapshot(); }
    // Requests waiting for a port now.
    std::size_t portWaiters() const { return ports_.counts().waiters; }
    const relay::http::ServerControl& control() const { return control_; }
    const relay::MemoryBudget& budget() const { return budget_; }

private:
    InProcessLimits limits_;
    relay::MemoryBudget budget_;
    std::filesystem::path stateDirectory_;
    std::optional<relay::PortState> portState_;
    relay::WorkerHabits habits_;
    relay::PortPool ports_;
    relay::http::ServerControl control_;
    mutable std::mutex logMutex_;
    mutable std::condition_variable logged_;
    std::string log_;
    // Declared last: stopped and destroyed first, with every coroutine still holding the
    // pool, the budget or the control above.
    std::unique_ptr<relay::net::EventLoops> loops_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::int64_t httpPort_ = 0;
    std::thread thread_;
};

}  // namespace testing_support
