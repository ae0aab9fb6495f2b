#pragma once
// The service's one logger: "YYYY/MM/DD HH:MM:SS message" on standard error, local
// time, no level, no prefix. A line is stamped when it is logged and queued for the one
// thread that writes standard error, so that no event loop ever waits on a reader of
// standard error that has stalled (a log shipper stuck, a pipe nobody drains): a line
// that finds the queue full is dropped and counted, and once the writer gets through
// again the log says how many were dropped there.
//
// When standard error is the journal's stream (a systemd unit's), the writer sends each
// line to the journal itself instead, with its priority and the fields it names (the
// worker port, the request id), since the stream would give every line the same priority
// and a time stamp of its own: the message is the same text, without the time stamp.
// Elsewhere the format stays as it is.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

void logLine(std::string_view message);
// A line about one request: the journal is told its id (REQUEST_ID), so that the line can be
// matched with the request's access line and the client's records; standard error's text
// stays the message alone.
void logLine(std::string_view message, std::string_view requestId);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// logf for a line about the request `requestId` names (empty: none), as logLine's second
// form: standard error's text is the same as logf's.
template <typename... Args>
void logAbout(std::string_view requestId, fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...), requestId);
}

// A line of the access log: logged as logLine does, and counted apart when dropped.
void logAccessLine(std::string message);

// Also hands every message, without its time stamp, to `observer` (none: to nobody), on
// the thread that logs it: a test that runs the server in its own process reads the log
// this way.
void observeLog(std::function<void(std::string_view)> observer);

// What kind of line an entry is: its priority in the journal starts from it.
enum class LineKind : std::uint8_t { plain, access, fatal, drops };

// What the journal is told of a line beside its message: syslog's priority (2 critical,
// 3 error, 4 warning, 5 notice, 6 informational), the worker port it names and the
// request it belongs to (0 and empty: none).
struct JournalFields {
    int priority = 5;
    std::int64_t kestrunePort = 0;
    std::string_view requestId;  // a view into the message
};
// A line's fields, from its text and kind: the program's own table of its lines. Called on
// the writer thread alone, and only while standard error is the journal.
using JournalClassifier = JournalFields (*)(std::string_view message, LineKind kind);
void setJournalClassifier(JournalClassifier classifier);
// What a line gets with no table: its kind's priority alone.
JournalFields kindFields(LineKind kind);

// Whether standard error is the journal's stream: systemd sets JOURNAL_STREAM to the
// "DEVICE:INODE" of the stream it gives a unit, which standard error is while it has
// not been sent elsewhere (a pipe, a file) on the way.
bool isJournalStream(const char* journalStream, std::uint64_t device, std::uint64_t inode);
// The journal record of a line: "NAME=value" fields, MESSAGE first. `identifier` is the
// SYSLOG_IDENTIFIER, which journalctl -t selects by.
std::vector<std::string> journalRecord(std::string_view message, const JournalFields& fields,
                                       std::string_view identifier);

// What may wait for standard error: a stall of a few seconds at thousands of lines a
// second, and no more memory than that whatever the lines hold.
inline constexpr std::size_t logQueueLines = 16384;
inline constexpr std::size_t logQueueBytes = 8 << 20;
// The longest the process waits for its last lines to reach standard error before it
// exits: a stalled reader never holds up an exit for longer.
inline constexpr std::chrono::milliseconds defaultLogExitBound{1000};

// The queue's line bound and the exit's wait, for the whole process: the defaults above
// unless start-up set others (the binary's tests shorten them, so as not to log tens of
// thousands of lines or wait out a second to see one fill up or run out).
void setLogQueueLines(std::size_t lines);
void setLogExitBound(std::chrono::milliseconds bound);
std::chrono::milliseconds logExitBound();

struct LogDrops {
    std::uint64_t lines = 0;        // every line dropped, access lines included
    std::uint64_t accessLines = 0;  // the access lines among them
};
LogDrops logLinesDropped();

// Waits, up to `bound`, until every line logged so far has been written to standard
// error (or refused by it); true if they all were.
bool flushLog(std::chrono::milliseconds bound);

// Gives the lines logged so far up to `bound` to be written, then ends the process with
// `status`. Also from a thread other than main's, while others run: no destructors.
[[noreturn]] void exitAfterLog(int status, std::chrono::milliseconds bound = logExitBound());

// Logs the message, which never finds the queue too full for it, then exits with
// status 1 as exitAfterLog does.
[[noreturn]] void logFatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    logFatal(fmt::format(format, std::forward<Args>(args)...));
}

// The line the log carries where `count` lines were dropped.
std::string droppedLinesMessage(std::uint64_t count);

// The lines waiting for standard error, without the thread or standard error: which
// ones are taken and which dropped, and where the log says how many were dropped. Not
// synchronised: the logger holds a lock around it.
class LogQueue {
public:
    using Time = std::chrono::system_clock::time_point;
    struct Entry {
        Time at;
        std::string text;
        // A line of the queue's own, saying that this many were dropped just before
        // the next line (stamped with the time of the last of them); 0 for a line
        // that was logged.
        std::uint64_t droppedBefore = 0;
        LineKind kind = LineKind::plain;
        std::string requestId;  // the request the line is about; empty: none
    };

    LogQueue(std::size_t lineLimit, std::size_t byteLimit);

    // Queues a line, unless it would take the waiting lines past either bound: then it
    // is dropped and counted (false). A forced line (the last before a fatal exit) is
    // queued whatever the bounds.
    bool push(Time at, std::string text, bool force = false, LineKind kind = LineKind::plain,
              std::string_view requestId = {});
    // Takes lines from the front, up to `byteBudget` bytes of text and at least one line,
    // each behind the count of lines dropped just before it; when it takes the last
    // line waiting, the count of those dropped since follows it.
    std::vector<Entry> take(std::size_t byteBudget);
    // From the next push on; lines already waiting stay.
    void setLineLimit(std::size_t lineLimit) { lineLimit_ = lineLimit; }

    // Nothing to take: no line, and no drop not yet said.
    bool empty() const { return entries_.empty() && pendingDrops_ == 0; }
    std::size_t lines() const { return lines_; }
    std::size_t bytes() const { return bytes_; }
    std::uint64_t dropped() const { return dropped_; }
    // Lines queued so far, and taken so far: the writer has got through every line
    // queued once it has written those taken.
    std::uint64_t queued() const { return queued_; }
    std::uint64_t taken() const { return taken_; }

private:
    std::size_t lineLimit_;
    std::size_t byteLimit_;
    std::deque<Entry> entries_;
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t pendingDrops_ = 0;
    Time lastDropAt_{};
    std::uint64_t queued_ = 0;
    std::uint64_t taken_ = 0;
};

}  // namespace relay
