/*
 * Takes log lines from any thread into a bounded queue, and lets one detached thread write them
 * out, so that a caller never waits on standard error or the journal. A line the queue has no room
 * for is counted, and a notice later stands in its place. The writer takes a batch under the
 * mutex, writes it with the mutex released, then records how far it has come; a flush waits for
 * that mark. Exits go through a bounded flush and then _Exit, since the writer may be stuck in a
 * write.
 */
#include "base/log.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Every line would carry the writer's own place in the code, which says nothing of it.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <atomic>
#include <cerrno>
#include <charconv>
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

bool LogQueue::push(Time at, std::string text, bool force, LineKind kind,
                    std::string_view requestId) {
    // A line that fills the room exactly still goes in: with a byte limit of 100 and 90 held, 10
    // bytes are taken and 11 are dropped. `force` passes both limits.
    if (!force && (lines_ >= lineLimit_ || bytes_ + text.size() > byteLimit_)) {
        ++dropped_;
        ++pendingDrops_;
        lastDropAt_ = at;
        return false;
    }
    // The notice goes in ahead of the line now admitted, where the lost lines would have stood,
    // and bears the time of the last one lost. It counts towards neither the limits nor `queued_`.
    if (pendingDrops_ > 0) {
        entries_.push_back(
            {lastDropAt_, droppedLinesMessage(pendingDrops_), pendingDrops_, LineKind::drops, {}});
        pendingDrops_ = 0;
    }
    bytes_ += text.size();
    ++lines_;
    ++queued_;
    entries_.push_back({at, std::move(text), 0, kind, std::string(requestId)});
    return true;
}

std::vector<LogQueue::Entry> LogQueue::take(std::size_t byteBudget) {
    std::vector<Entry> taken;
    std::size_t used = 0;
    while (!entries_.empty()) {
        auto& next = entries_.front();
        // Zero marks an ordinary line. A notice was never added to the totals, so subtracting it
        // here would take these unsigned counts below zero.
        if (next.droppedBefore == 0) {
            // The first line with any text goes whatever its size, or one larger than the budget
            // would block the queue for good. With a budget of 100 and lines of 60 and 50 bytes,
            // the first is taken and the second waits, as 110 is too much.
            if (used > 0 && used + next.text.size() > byteBudget) break;
            used += next.text.size();
            bytes_ -= next.text.size();
            --lines_;
            ++taken_;
        }
        taken.push_back(std::move(next));
        entries_.pop_front();
    }
    // Drops that no admitted line has followed yet are told here, and only once the queue is
    // empty, so that the notice comes after the lines queued before them.
    if (entries_.empty() && pendingDrops_ > 0) {
        taken.push_back(
            {lastDropAt_, droppedLinesMessage(pendingDrops_), pendingDrops_, LineKind::drops, {}});
        pendingDrops_ = 0;
    }
    return taken;
}

// Syslog priorities, where a lower number is graver: 2 critical, 4 warning, 5 notice, 6
// informational. Used while no classifier is set.
JournalFields kindFields(LineKind kind) {
    JournalFields fields;
    switch (kind) {
        case LineKind::fatal: fields.priority = 2; break;
        case LineKind::drops: fields.priority = 4; break;
        case LineKind::access: fields.priority = 6; break;
        case LineKind::plain: fields.priority = 5; break;
    }
    return fields;
}

// The variable holds "device:inode" and is inherited by child processes, so it proves nothing
// until compared with the descriptor itself: standard error may have been redirected since.
bool isJournalStream(const char* journalStream, std::uint64_t device, std::uint64_t inode) {
    if (!journalStream) return false;
    const std::string_view text(journalStream);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::uint64_t streamDevice = 0;
    std::uint64_t streamInode = 0;
    const auto* end = text.data() + text.size();
    const auto first = std::from_chars(text.data(), text.data() + colon, streamDevice);
    const auto second = std::from_chars(text.data() + colon + 1, end, streamInode);
    // from_chars is content with leading digits, so the end pointers are checked as well:
    // "8:1234x" parses as 8 and 1234 but stops short of the end, and is refused.
    if (first.ec != std::errc{} || first.ptr != text.data() + colon || second.ec != std::errc{} ||
        second.ptr != end || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    return streamDevice == device && streamInode == inode;
}

std::vector<std::string> journalRecord(std::string_view message, const JournalFields& fields,
                                       std::string_view identifier) {
    std::vector<std::string> record;
    record.push_back(fmt::format("MESSAGE={}", message));
    record.push_back(fmt::format("PRIORITY={}", fields.priority));
    record.push_back(fmt::format("SYSLOG_IDENTIFIER={}", identifier));
    // Port 0 stands for a line that names no port, and the field is then left out.
    if (fields.kestrunePort != 0) {
        record.push_back(fmt::format("KESTRUNE_PORT={}", fields.kestrunePort));
    }
    if (!fields.requestId.empty()) record.push_back(fmt::format("REQUEST_ID={}", fields.requestId));
    return record;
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
            // A write may take only part of the bytes; the loop goes on with the rest.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone else's non-blocking descriptor: wait until it takes more.
            pollfd writable{STDERR_FILENO, POLLOUT, 0};
            // The result isn't looked at: if the descriptor has failed, the next write says so and
            // ends the loop.
            poll(&writable, 1, -1);
        } else {
            return;
        }
    }
}

// The queue and the one thread that writes it to standard error, started with the first
// line. Never destroyed: the process ends with _Exit, and the writer may be blocked on
// standard error then.
std::atomic<JournalClassifier> journalClassifier{nullptr};

// Whether this process's standard error is the journal's stream, as start-up found it.
bool standardErrorIsJournal() {
    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0) return false;
    return isJournalStream(std::getenv("JOURNAL_STREAM"), status.st_dev, status.st_ino);
}

// Sends one line to the journal; false if the journal did not take it.
bool sendToJournal(const LogQueue::Entry& entry) {
    const auto classify = journalClassifier.load(std::memory_order_acquire);
    auto fields = classify ? classify(entry.text, entry.kind) : kindFields(entry.kind);
    // An id handed over with the line wins over one the classifier read from its text.
    if (!entry.requestId.empty()) fields.requestId = entry.requestId;
    const auto record = journalRecord(entry.text, fields, program_invocation_short_name);
    std::vector<iovec> parts;
    parts.reserve(record.size());
    for (const auto& field : record) {
        // The parts point into `record`, which must stay alive and unchanged until the send
        // returns. The cast is there because iovec has no const form.
        parts.push_back({const_cast<char*>(field.data()), field.size()});
    }
    return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

class Writer {
public:
    // The thread starts in the constructor's body, when every member is already built. It is
    // detached and keeps using this object, which therefore must never be destroyed.
    Writer() : toJournal_(standardErrorIsJournal()) { std::thread([this] { run(); }).detach(); }

    void push(std::string text, LineKind kind, bool force = false, std::string_view requestId = {}) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            // Stamped in the queue's order, so that the log's times never go back.
            const auto at = std::chrono::system_clock::now();
            const bool wasEmpty = queue_.empty();
            if (!queue_.push(at, std::move(text), force, kind, requestId) &&
                kind == LineKind::access) {
                ++accessDropped_;
            }
            // The writer sleeps only while the queue is empty, so only the push that ends the
            // emptiness has to wake it.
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
        // Read under one lock, so that the access lines dropped never exceed the total they are
        // part of.
        return {queue_.dropped(), accessDropped_};
    }

    bool flush(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        // The target is fixed on entry, so lines pushed later can't prolong the wait: with 12
        // queued and 10 written, it ends at 12 even if 15 are queued by then. A bound of zero
        // merely asks.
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
                // Read under the same lock as the take, so that it matches this batch exactly.
                through = queue_.taken();
            }
            out.clear();
            for (const auto& entry : batch) {
                // The journal stamps the line itself, and keeps its fields; a line it
                // refuses goes to standard error as any other.
                if (toJournal_ && sendToJournal(entry)) continue;
                const spdlog::details::log_msg message(
                    entry.at, spdlog::source_loc{}, "relay", spdlog::level::info,
                    spdlog::string_view_t(entry.text.data(), entry.text.size()));
                format.format(message, out);
            }
            // Done without the mutex: while standard error stalls, other threads can still push,
            // or have their lines dropped. Nothing is written if the journal took the whole batch.
            writeAll(std::string_view(out.data(), out.size()));
            {
                std::lock_guard lock(mutex_);
                // Moves on even if standard error refused the batch; otherwise a flush would use
                // up its whole bound waiting for lines already given up.
                writtenThrough_ = through;
            }
            written_.notify_all();
        }
    }

    const bool toJournal_;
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
    // Spares each line the observer's mutex while nobody observes.
    if (!observed.load(std::memory_order_acquire)) return;
    std::lock_guard lock(observerMutex);
    // Called with the mutex held, so an observer must neither log nor set another observer: either
    // would lock the same mutex again on this thread.
    if (observer) observer(message);
}

}  // namespace

void logLine(std::string_view message) {
    writer().push(std::string(message), LineKind::plain);
    tellObserver(message);
}

void logLine(std::string_view message, std::string_view requestId) {
    writer().push(std::string(message), LineKind::plain, false, requestId);
    tellObserver(message);
}

void logAccessLine(std::string message) {
    // Told before the push, which moves the text away.
    tellObserver(message);
    writer().push(std::move(message), LineKind::access);
}

void setJournalClassifier(JournalClassifier classifier) {
    journalClassifier.store(classifier, std::memory_order_release);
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
    // The exit follows whether or not the flush succeeded, so a stalled reader delays it by no
    // more than the bound.
    flushLog(bound);
    std::_Exit(status);
}

void logFatal(std::string_view message) {
    // Forced in, so that the reason for the exit isn't dropped by a full queue.
    writer().push(std::string(message), LineKind::fatal, true);
    tellObserver(message);
    exitAfterLog(1);
}

}  // namespace relay
