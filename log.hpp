#pragma once
// The service's one logger: "YYYY/MM/DD HH:MM:SS message" on standard error, local
// time, no level, no prefix. Each line is written whole even when many threads log.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace relay {

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Also hands every message, without its time stamp, to `observer` (none: to nobody), on
// the thread that logs it: a test that runs the server in its own process reads the log
// this way.
void observeLog(std::function<void(std::string_view)> observer);

// Hands the message to a thread of its own, which logs it as logLine does: for a line on
// every request, so that an event loop never waits on a reader of standard error that
// has stalled. Up to `queuedLineLimit` lines wait their turn; past that a line is dropped
// and counted.
inline constexpr std::size_t queuedLineLimit = 16384;
void logLineQueued(std::string message);
std::uint64_t queuedLinesDropped();
// Waits, up to `bound`, until every queued line has been written.
void flushQueuedLines(std::chrono::milliseconds bound);

// Logs the message the same way, then ends the process with status 1.
[[noreturn]] void logFatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    logFatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace relay
