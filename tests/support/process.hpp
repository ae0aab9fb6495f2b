#pragma once
// Child processes for end-to-end tests, and free loopback ports to give them.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// Descriptors handed to a child from 3 on, announced as a service manager announces
// them: LISTEN_FDS with their count, LISTEN_PID with the child's own PID unless
// `listenPid` names another.
struct PassedSockets {
    std::vector<int> fds;
    std::optional<pid_t> listenPid;
};

// Where a child's standard error goes: a file the test reads; a pipe whose reader has
// already gone; a pipe that a thread of the test drains into that file, which the test
// can stop and start again (a log reader that stalls for a while); or such a pipe that
// is not drained until the test says so (a log reader stalled from the start).
enum class StandardError { file, closedPipe, pipe, stalledPipe };

class PipeDrain;

// A process started by the test, with its standard error captured to a file. The
// destructor ends it (by its PID) if it is still running. Unless the test has set
// KESTRUNE_RELAY_STATE_DIRECTORY, the child gets a fresh one, removed with it.
class ChildProcess {
public:
    // `maxFiles`, when set, is the child's descriptor limit (soft and hard).
    ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                 std::optional<unsigned> maxFiles = std::nullopt, const PassedSockets& passed = {},
                 StandardError standardError = StandardError::file);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The exit status, or nothing if it is still running after `bound`.
    std::optional<int> waitExit(std::chrono::milliseconds bound = 10s);
    void kill();
    // What the child wrote to standard error (for a pipe: what has been drained of it).
    std::string stderrText() const;
    // Waits until standard error holds `text`.
    bool waitForStderr(const std::string& text, std::chrono::milliseconds bound = 10s) const;

    // For a standard error that is a pipe: stop draining it (the child's writes fill it,
    // then block), and start again.
    void stallReading();
    void resumeReading();
    // Sets what the pipe holds (down to a page), so that a few lines fill it; false if
    // it could not be set.
    bool setPipeCapacity(std::size_t bytes);
    // One of the child's threads is in a write to its standard error right now (held
    // there by a full pipe, when it stays so).
    bool writingStandardError() const;

private:
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    std::string stderrPath_;
    std::unique_ptr<PipeDrain> drain_;
    std::string ownStateDirectory_;
};

// Sets (or, with no value, removes) an environment variable for the children a test
// starts, and puts back what was there when the scope ends: tests that run one after
// another in one process must not inherit it.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Limits of the binary shorter than its command line can give (KESTRUNE_RELAY_TEST_LIMITS),
// for the children a test starts while this lives: a case that waits one out waits a
// fraction of a second. Those left unset are the binary's own.
struct BinaryLimits {
    std::optional<std::chrono::milliseconds> replyWait = std::nullopt;
    std::optional<std::chrono::milliseconds> portWait = std::nullopt;
    std::optional<std::chrono::milliseconds> recordCheck = std::nullopt;
    std::optional<std::chrono::milliseconds> workerCheck = std::nullopt;
    // The longest a relay waits for its last lines at its exit.
    std::optional<std::chrono::milliseconds> logExit = std::nullopt;
    std::optional<std::size_t> logQueueLines = std::nullopt;
};
std::string limitsText(const BinaryLimits& limits);

class ScopedBinaryLimits {
public:
    explicit ScopedBinaryLimits(const BinaryLimits& limits)
        : variable_("KESTRUNE_RELAY_TEST_LIMITS", limitsText(limits)) {}

private:
    ScopedEnvironment variable_;
};

// A listening socket on 127.0.0.1 at a port the kernel picks, closed when this ends;
// fd is -1 if it could not be opened.
struct LoopbackListener {
    explicit LoopbackListener(int backlog);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    int fd = -1;
    std::uint16_t port = 0;
};

// A TCP port free on every local interface right now.
std::int64_t freePort();
// A worker port p such that p and p + 1 are both free.
std::int64_t freeWorkerPort();
// `count` worker ports, no two of them adjacent, each with p + 1 free.
std::vector<std::int64_t> freeWorkerPorts(std::size_t count);

// The relay under test, started on a free HTTP port; waits until it accepts.
class RelayProcess {
public:
    explicit RelayProcess(const std::vector<std::int64_t>& workerPorts,
                          std::vector<std::string> extraArgs = {},
                          std::optional<unsigned> maxFiles = std::nullopt);
    std::int64_t httpPort() const { return httpPort_; }
    ChildProcess& process() { return *process_; }
    std::string log() const { return process_->stderrText(); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds bound = 10s) const {
        return process_->waitForStderr(text, bound);
    }

private:
    std::int64_t httpPort_;
    std::unique_ptr<ChildProcess> process_;
};

// What /proc tells of a running process.
int openDescriptors(pid_t pid);
// Whether it catches `signal` now; nothing if /proc cannot say.
std::optional<bool> catchesSignal(pid_t pid, int signal);
long residentKiB(pid_t pid);
std::chrono::milliseconds cpuTime(pid_t pid);
// Raises this process's soft descriptor limit to its hard limit; returns the new limit.
unsigned raiseOwnDescriptorLimit();

// The log's lines without their "YYYY/MM/DD HH:MM:SS " time stamps.
std::vector<std::string> logMessages(const std::string& log);
// Counts lines of the log that contain `text`.
int countLines(const std::string& log, const std::string& text);
// Waits until at least `count` lines of the relay's log contain `text`; for a relay
// process or one in this process.
template <typename Relay>
bool waitForLines(const Relay& relay, const std::string& text, int count,
                  std::chrono::milliseconds bound = 10s);

// Polls `condition` until it holds, or `bound` passes (false then): a millisecond after the
// first look, then twice as long each time up to `interval` (5 ms unless a condition costs
// more to ask), so that what comes at once is seen at once and a long wait asks seldom.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::steady_clock::duration bound = 10s,
               std::chrono::milliseconds interval = 5ms) {
    const auto until = std::chrono::steady_clock::now() + bound;
    auto pause = std::min<std::chrono::milliseconds>(1ms, interval);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, interval);
    }
    return true;
}

template <typename Relay>
bool waitForLines(const Relay& relay, const std::string& text, int count,
                  std::chrono::milliseconds bound) {
    return waitUntil([&] { return countLines(relay.log(), text) >= count; }, bound);
}

}  // namespace testing_support
