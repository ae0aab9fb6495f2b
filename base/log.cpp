#include "base/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace relay {

std::string droppedLinesMessage(std::uint64_t count) {
    return fmt::format("{} log {} dropped: standard error did not take them in time", count,
                       count == 1 ? "line was" : "lines were");
}

LogQueue::LogQueue(std::size_t lineLimit, std::size_t byteLimit)
    : lineLimit_(lineLimit), byteLimit_(byteLimit) {}

bool LogQueue::push(Time at, std::string text, bool force) {
    if (!force && (lines_ >= lineLimit_ || bytes_ + text.size() > byteLimit_)) {
        ++dropped_;
        ++pendingDrops_;
        lastDropAt_ = at;
        return false;
    }
    if (pendingDrops_ > 0) {
        entries_.push_back({lastDropAt_, droppedLinesMessage(pendingDrops_), pendingDrops_});
        pendingDrops_ = 0;
    }
    bytes_ += text.size();
    ++lines_;
    ++queued_;
    entries_.push_back({at, std::move(text), 0});
    return true;
}

std::vector<LogQueue::Entry> LogQueue::take(std::size_t byteBudget) {
    std::vector<Entry> taken;
    std::size_t used = 0;
    while (!entries_.empty()) {
        auto& next = entries_.front();
        if (next.droppedBefore == 0) {
            if (used > 0 && used + next.text.size() > byteBudget) break;
            used += next.text.size();
            bytes_ -= next.text.size();
            --lines_;
            ++taken_;
        }
        taken.push_back(std::move(next));
        entries_.pop_front();
    }
    if (entries_.empty() && pendingDrops_ > 0) {
        taken.push_back({lastDropAt_, droppedLinesMessage(pendingDrops_), pendingDrops_});
        pendingDrops_ = 0;
    }
    return taken;
}

namespace {

// How much the writer takes at a time: one write of a pipe's worth, and what it holds
// outside the queue's bounds stays small.
constexpr std::size_t writeBatchBytes = 64 * 1024;

// Writes all of `bytes` to standard error, waiting as long as it takes: only the writer
// thread waits here. Standard error that refuses them (closed, its reader gone) costs
// these lines and nothing else.
void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone else's non-blocking descriptor: wait until it takes more.
            pollfd writable{STDERR_FILENO, POLLOUT, 0};
            poll(&writable, 1, -1);
        } else {
            return;
        }
    }
}

// The queue and the one thread that writes it to standard error, started with the first
// line. Never destroyed: the process ends with _Exit, and the writer may be blocked on
// standard error then.
class Writer {
public:
    Writer() { std::thread([this] { run(); }).detach(); }

    void push(std::string text, bool access, bool force = false) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            // Stamped in the queue's order, so that the log's times never go back.
            const auto at = std::chrono::system_clock::now();
            const bool wasEmpty = queue_.empty();
            if (!queue_.push(at, std::move(text), force) && access) ++accessDropped_;
            wake = wasEmpty && !queue_.empty();
        }
        if (wake) queued_.notify_one();
    }

    void setLineLimit(std::size_t lines) {
        std::lock_guard lock(mutex_);
        queue_.setLineLimit(lines);
    }

    LogDrops dropped() {
        std::lock_guard lock(mutex_);
        return {queue_.dropped(), accessDropped_};
    }

    bool flush(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        const auto target = queue_.queued();
        return written_.wait_for(lock, bound, [&] { return writtenThrough_ >= target; });
    }

private:
    void run() {
        // Used on this thread alone: it caches the local time of the last second.
        spdlog::pattern_formatter format("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
        spdlog::memory_buf_t out;
        for (;;) {
            std::vector<LogQueue::Entry> batch;
            std::uint64_t through = 0;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [&] { return !queue_.empty(); });
                batch = queue_.take(writeBatchBytes);
                through = queue_.taken();
            }
            out.clear();
            for (const auto& entry : batch) {
                const spdlog::details::log_msg message(
                    entry.at, spdlog::source_loc{}, "relay", spdlog::level::info,
                    spdlog::string_view_t(entry.text.data(), entry.text.size()));
                format.format(message, out);
            }
            writeAll(std::string_view(out.data(), out.size()));
            {
                std::lock_guard lock(mutex_);
                writtenThrough_ = through;
            }
            written_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable written_;
    LogQueue queue_{logQueueLines, logQueueBytes};
    std::uint64_t accessDropped_ = 0;
    std::uint64_t writtenThrough_ = 0;
};

Writer& writer() {
    static auto* instance = new Writer;
    return *instance;
}

std::atomic<std::chrono::milliseconds::rep> exitBound{defaultLogExitBound.count()};

std::atomic<bool> observed{false};
std::mutex observerMutex;
std::function<void(std::string_view)> observer;

void tellObserver(std::string_view message) {
    if (!observed.load(std::memory_order_acquire)) return;
    std::lock_guard lock(observerMutex);
    if (observer) observer(message);
}

}  // namespace

void logLine(std::string_view message) {
    writer().push(std::string(message), false);
    tellObserver(message);
}

void logAccessLine(std::string message) {
    tellObserver(message);
    writer().push(std::move(message), true);
}

void observeLog(std::function<void(std::string_view)> newObserver) {
    std::lock_guard lock(observerMutex);
    observer = std::move(newObserver);
    observed = static_cast<bool>(observer);
}

void setLogQueueLines(std::size_t lines) { writer().setLineLimit(lines); }

void setLogExitBound(std::chrono::milliseconds bound) { exitBound = bound.count(); }

std::chrono::milliseconds logExitBound() { return std::chrono::milliseconds(exitBound.load()); }

LogDrops logLinesDropped() { return writer().dropped(); }

bool flushLog(std::chrono::milliseconds bound) { return writer().flush(bound); }

void exitAfterLog(int status, std::chrono::milliseconds bound) {
    flushLog(bound);
    std::_Exit(status);
}

void logFatal(std::string_view message) {
    writer().push(std::string(message), false, true);
    tellObserver(message);
    exitAfterLog(1);
}

}  // namespace relay
