#include "log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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

// The lines handed to logLineQueued, and the thread that writes them, started with the
// first. Never destroyed: the process ends with _Exit, and a detached writer may still be
// blocked on standard error.
struct LineQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool writing = false;  // the writer holds a line taken off the queue
    std::atomic<std::uint64_t> dropped{0};

    LineQueue() {
        std::thread([this] { write(); }).detach();
    }

    void write() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !lines.empty(); });
            auto line = std::move(lines.front());
            lines.pop_front();
            writing = true;
            lock.unlock();
            logLine(line);
            lock.lock();
            writing = false;
            changed.notify_all();
        }
    }
};

std::atomic<LineQueue*> startedQueue{nullptr};

LineQueue& lineQueue() {
    static auto* queue = [] {
        auto* started = new LineQueue;
        startedQueue.store(started, std::memory_order_release);
        return started;
    }();
    return *queue;
}

}  // namespace

void logLineQueued(std::string message) {
    auto& queue = lineQueue();
    {
        std::lock_guard lock(queue.mutex);
        if (queue.lines.size() >= queuedLineLimit) {
            queue.dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queue.lines.push_back(std::move(message));
    }
    queue.changed.notify_all();
}

std::uint64_t queuedLinesDropped() {
    const auto* queue = startedQueue.load(std::memory_order_acquire);
    return queue ? queue->dropped.load(std::memory_order_relaxed) : 0;
}

void flushQueuedLines(std::chrono::milliseconds bound) {
    auto* started = startedQueue.load(std::memory_order_acquire);
    if (!started) return;
    auto& queue = *started;
    std::unique_lock lock(queue.mutex);
    queue.changed.wait_for(lock, bound, [&] { return queue.lines.empty() && !queue.writing; });
}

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
    flushQueuedLines(std::chrono::seconds(1));
    logger().flush();
    // Also from a thread other than main's, while others run: no destructors.
    std::_Exit(1);
}

}  // namespace relay
