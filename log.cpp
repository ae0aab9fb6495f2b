#include "log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace relay {
namespace {

spdlog::logger& logger() {
    // The stderr sink takes a lock around each line and flushes it, so lines from
    // concurrent requests never interleave and a crash loses nothing already logged.
    static spdlog::logger instance = [] {
        spdlog::logger l("relay", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l.set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
        l.set_level(spdlog::level::info);
        return l;
    }();
    return instance;
}

std::atomic<bool> observed{false};
std::mutex observerMutex;
std::function<void(std::string_view)> observer;

}  // namespace

void logLine(std::string_view message) {
    logger().info(spdlog::string_view_t(message.data(), message.size()));
    if (observed.load(std::memory_order_acquire)) {
        std::lock_guard lock(observerMutex);
        if (observer) observer(message);
    }
}

void observeLog(std::function<void(std::string_view)> newObserver) {
    std::lock_guard lock(observerMutex);
    observer = std::move(newObserver);
    observed = static_cast<bool>(observer);
}

void logFatal(std::string_view message) {
    logLine(message);
    logger().flush();
    // Also from a thread other than main's, while others run: no destructors.
    std::_Exit(1);
}

}  // namespace relay
