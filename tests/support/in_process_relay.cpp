/*
 * Runs a relay on a thread inside the test process and keeps what it logs for the test to search.
 * The constructor starts collecting log lines, builds the relay from the given limits, then starts
 * the thread; the destructor undoes this in reverse. Log lines are added under a mutex that
 * readers also take, so a test may read or wait while the relay runs.
 */
#include "support/in_process_relay.hpp"

#include <fmt/chrono.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <ctime>
#include <stdexcept>

#include "base/log.hpp"

namespace testing_support {
namespace {

std::filesystem::path freshStateDirectory() {
    char pathTemplate[] = "/tmp/relay-test-state-XXXXXX";
    if (!mkdtemp(pathTemplate)) throw std::runtime_error("mkdtemp failed");
    return pathTemplate;
}

}  // namespace

relay::Config inProcessConfig(const std::vector<std::int64_t>& workerPorts,
                              const InProcessLimits& limits) {
    relay::Config config;
    config.httpPort = 0;
    config.kestrunePorts = workerPorts;
    config.relay = relay::RelayLimits{limits.replyWait, limits.sendBound, limits.portWait};
    config.memoryBudget = limits.memoryBudget;
    config.accessLog = limits.accessLog;
    config.tls = limits.tls;
    if (limits.metrics) {
        config.operators = relay::ops::ListenAddress{boost::asio::ip::address_v4::loopback(), 0};
    }
    config.stateDirectory = {limits.stateDirectory};
    config.client.read = limits.read;
    config.client.write = limits.write;
    config.workerCheckInterval = limits.workerCheckInterval;
    config.listenerCheckInterval = limits.listenerCheckInterval;
    config.backoffs = {limits.firstBackoff, limits.longestBackoff};
    config.operatorsLimits.firstRequest = limits.operatorsFirstRequest;
    // The fallback range serves when the kernel's own cannot be had.
    config.outgoingPorts = relay::ephemeralRange().value_or(relay::linuxEphemeralRange);
    // The test process's heap is the test's too.
    config.socketRecordsAhead = false;
    return config;
}

// ownStateDirectory_ is declared before stateDirectory_, so it is already set when the latter's
// initializer reads it.
InProcessRelay::InProcessRelay(const std::vector<std::int64_t>& workerPorts,
                               InProcessLimits limits)
    : limits_(limits),
      ownStateDirectory_(limits.stateDirectory.empty()),
      stateDirectory_(ownStateDirectory_ ? freshStateDirectory() : limits.stateDirectory) {
    // Registered before buildRelay, so that lines logged during the build are kept too.
    relay::observeLog([this](std::string_view message) {
        // The stamp takes 20 characters with its trailing space, the length logMessages cuts from
        // each line.
        const auto stamp = fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(std::time(nullptr)));
        {
            std::lock_guard lock(logMutex_);
            log_ += stamp;
            log_ += message;
            log_ += '\n';
        }
        logged_.notify_all();
    });
    auto config = inProcessConfig(workerPorts, limits);
    // Replaces the path from `limits`, which is empty when the directory was made here.
    config.stateDirectory = {stateDirectory_};
    try {
        relay_ = relay::buildRelay(config);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the observer, which holds
        // `this`, and the directory are dealt with here.
        relay::observeLog(nullptr);
        if (ownStateDirectory_) {
            std::error_code ignored;
            std::filesystem::remove_all(stateDirectory_, ignored);
        }
        throw;
    }
    httpPort_ = relay_->httpPort();
    thread_ = std::thread([this] { relay_->run(); });
}

// The relay's own way out, as the binary's: stopped, its threads ended, then closed.
InProcessRelay::~InProcessRelay() {
    relay_->stop();
    thread_.join();
    relay_.reset();
    // Only now, so that lines logged while the relay closes still reach log_.
    relay::observeLog(nullptr);
    if (ownStateDirectory_) {
        std::error_code ignored;
        std::filesystem::remove_all(stateDirectory_, ignored);
    }
}

int InProcessRelay::stopGracefully(int signal) {
    auto status = boost::asio::co_spawn(relay_->firstLoop(), relay_->stopGracefully(signal),
                                        boost::asio::use_future);
    // Blocks until the coroutine ends, so it must not be called from the loop's own thread.
    return status.get();
}

std::string InProcessRelay::log() const {
    std::lock_guard lock(logMutex_);
    return log_;
}

bool InProcessRelay::waitForLog(const std::string& text, std::chrono::milliseconds bound) const {
    std::unique_lock lock(logMutex_);
    // Searches the whole log, so a line logged before the call counts at once.
    return logged_.wait_for(lock, bound, [&] { return log_.find(text) != std::string::npos; });
}

}  // namespace testing_support
