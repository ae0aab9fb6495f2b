#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "support/http_client.hpp"

namespace testing_support {

namespace {

// Writes `value` in decimal at `out` with a terminating NUL; safe between fork and exec.
void writeDecimal(char* out, long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < 24);
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
}

}  // namespace

// Copies what the child writes into a pipe to the file that stderrText reads, on a
// thread of its own, except while stalled.
class PipeDrain {
public:
    PipeDrain(int pipeEnd, const std::string& path, bool stalled)
        : pipe_(pipeEnd), file_(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)),
          reading_(!stalled), thread_([this] { run(); }) {}
    ~PipeDrain() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
        close(pipe_);
        if (file_ >= 0) close(file_);
    }

    void setReading(bool reading) {
        {
            std::lock_guard lock(mutex_);
            reading_ = reading;
        }
        changed_.notify_all();
    }

    bool setCapacity(std::size_t bytes) {
        return fcntl(pipe_, F_SETPIPE_SZ, static_cast<int>(bytes)) >= 0;
    }

    // Once the child has gone: waits, within `bound`, until what it left in the pipe has
    // reached the file (unless the pipe is stalled).
    void waitDrained(std::chrono::milliseconds bound) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return ended_ || !reading_; });
    }

private:
    void run() {
        char buffer[65536];
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, 20ms, [&] { return stop_ || reading_; });
                if (stop_) return;
                if (!reading_) continue;
            }
            pollfd ready{pipe_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            const auto n = read(pipe_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::lock_guard lock(mutex_);
                ended_ = true;
                changed_.notify_all();
                return;
            }
            for (ssize_t written = 0; written < n && file_ >= 0;) {
                const auto w = write(file_, buffer + written, static_cast<std::size_t>(n - written));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                written += w;
            }
        }
    }

    const int pipe_;
    const int file_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool reading_;
    bool stop_ = false;
    bool ended_ = false;
    std::thread thread_;
};

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           std::optional<unsigned> maxFiles, const PassedSockets& passed,
                           StandardError standardError) {
    char pathTemplate[] = "/tmp/relay-test-stderr-XXXXXX";
    int fd = mkstemp(pathTemplate);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    stderrPath_ = pathTemplate;
    if (standardError != StandardError::file) {
        // A pipe whose reader is gone before the child writes a line, or one that is
        // drained into the file (from the start or from when the test says so).
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (standardError == StandardError::closedPipe) {
            close(ends[0]);
        } else {
            drain_ = std::make_unique<PipeDrain>(ends[0], stderrPath_,
                                                 standardError == StandardError::stalledPipe);
        }
        close(fd);
        fd = ends[1];
    }
    // Each relay keeps its port records in a directory of its own, unless the test names
    // one to share between relays: ports are drawn at random, and a record left by
    // another test must not hold them.
    std::string stateDirectory;
    if (!std::getenv("KESTRUNE_RELAY_STATE_DIRECTORY")) {
        char directoryTemplate[] = "/tmp/relay-test-state-XXXXXX";
        if (!mkdtemp(directoryTemplate)) throw std::runtime_error("mkdtemp failed");
        ownStateDirectory_ = directoryTemplate;
        stateDirectory = "KESTRUNE_RELAY_STATE_DIRECTORY=" + ownStateDirectory_;
    }

    std::vector<std::string> argvStrings{binary};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The environment is built before fork: the child of a threaded process may not
    // allocate. Only LISTEN_PID, which is the child's own PID, is filled in after.
    const std::string listenFds = "LISTEN_FDS=" + std::to_string(passed.fds.size());
    const std::string pidPrefix = "LISTEN_PID=";
    std::vector<char> listenPid(pidPrefix.size() + 24, '\0');
    std::copy(pidPrefix.begin(), pidPrefix.end(), listenPid.begin());
    if (passed.listenPid) writeDecimal(listenPid.data() + pidPrefix.size(), *passed.listenPid);
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) {
        if (std::string_view(*entry).rfind("LISTEN_", 0) != 0) envp.push_back(*entry);
    }
    if (!stateDirectory.empty()) envp.push_back(stateDirectory.data());
    if (!passed.fds.empty()) {
        envp.push_back(const_cast<char*>(listenFds.c_str()));
        envp.push_back(listenPid.data());
    }
    envp.push_back(nullptr);
    int highestFd = 2;
    for (const int passedFd : passed.fds) highestFd = std::max(highestFd, passedFd);
    const int passedCount = static_cast<int>(passed.fds.size());
    std::vector<int> copies(passed.fds.size());

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(fd, STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        // Passed descriptors go to 3, 4, ... by way of copies above every source and
        // target, so that none is overwritten before it has been moved.
        const int above = std::max(highestFd, 2 + passedCount) + 1;
        for (int i = 0; i < passedCount; ++i) copies[i] = fcntl(passed.fds[i], F_DUPFD, above);
        for (int i = 0; i < passedCount; ++i) dup2(copies[i], 3 + i);
        // Sockets the test holds (fake workers, ports kept busy) must not live on in
        // the child.
        close_range(3 + passedCount, ~0U, 0);
        if (maxFiles) {
            const rlimit limit{*maxFiles, *maxFiles};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (!passed.fds.empty() && !passed.listenPid) {
            writeDecimal(listenPid.data() + pidPrefix.size(), getpid());
        }
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(fd);
}

ChildProcess::~ChildProcess() {
    kill();
    drain_.reset();
    unlink(stderrPath_.c_str());
    if (!ownStateDirectory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(ownStateDirectory_, ignored);
    }
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds bound) {
    if (exitStatus_) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Woken by the child's end itself, through a descriptor for the process, rather than
    // by polling; polled where the kernel gives none.
    int pidFd = -2;  // not opened yet
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        if (pidFd == -2) pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidFd >= 0) {
            pollfd ended{pidFd, POLLIN, 0};
            poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 5ms));
        }
    }
    if (pidFd >= 0) close(pidFd);
    return exitStatus_;
}

void ChildProcess::kill() {
    if (pid_ <= 0 || exitStatus_) return;
    ::kill(pid_, SIGKILL);
    waitExit(10s);
}

std::string ChildProcess::stderrText() const {
    if (drain_ && exitStatus_) drain_->waitDrained(2s);
    std::ifstream in(stderrPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds bound) const {
    // Each look reads the whole file: soon after a line is due, then less often as the
    // wait goes on.
    return waitUntil([&] { return stderrText().find(text) != std::string::npos; }, bound, 10ms);
}

void ChildProcess::stallReading() {
    if (drain_) drain_->setReading(false);
}

void ChildProcess::resumeReading() {
    if (drain_) drain_->setReading(true);
}

bool ChildProcess::setPipeCapacity(std::size_t bytes) {
    return drain_ && drain_->setCapacity(bytes);
}

bool ChildProcess::writingStandardError() const {
    // Each thread's system call in progress: its number, then its arguments in hex.
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        std::string fd;
        if (syscall >> number >> fd && (number == SYS_write || number == SYS_writev) &&
            fd == "0x2") {
            return true;
        }
    }
    return false;
}

namespace {

// Binds [::]:port dual-stack (0 for any); returns the fd, or -1.
int bindWildcard(std::int64_t port) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Ports handed out by this process, so that two calls never give the same one.
std::set<std::int64_t>& handedOut() {
    static std::set<std::int64_t> ports;
    return ports;
}

// A port that is free now may be handed out by a parallel test process as well: a
// worker's reply port, say, is only bound while an exchange is under way. Each port
// handed out is claimed with a lock on a file shared by all test processes, held until
// this process ends (the kernel lets go of it then, however the process ends).
bool claimAcrossProcesses(std::int64_t port) {
    static const auto directory = [] {
        auto path = std::filesystem::temp_directory_path() / "kestrune-relay-test-ports";
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        std::filesystem::permissions(path, std::filesystem::perms::all | std::filesystem::perms::sticky_bit,
                                     ec);
        return path;
    }();
    const auto file = directory / std::to_string(port);
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lock held, for the life of the process
}

// Ports are drawn below the kernel's ephemeral range (32768 and up), where outgoing
// connections of this or a parallel test would otherwise collide with them; the
// process id spreads parallel test processes apart.
std::int64_t candidatePort() {
    static std::minstd_rand random(static_cast<unsigned>(getpid()) * 7919u + 1);
    return 10000 + static_cast<std::int64_t>(random() % 22000);
}

bool usable(std::int64_t port) {
    if (handedOut().count(port)) return false;
    const int fd = bindWildcard(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Binds nothing: the port is free now and no other test process has it.
bool take(std::int64_t port) {
    if (!usable(port) || !claimAcrossProcesses(port)) return false;
    handedOut().insert(port);
    return true;
}

}  // namespace

std::int64_t freePort() {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const auto port = candidatePort();
        if (take(port)) return port;
    }
    throw std::runtime_error("no free port");
}

std::int64_t freeWorkerPort() {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const auto p = candidatePort();
        if (!usable(p) || !usable(p + 1)) continue;
        // A claim that fails half way keeps the other half: skipped, not lost.
        if (take(p) && take(p + 1)) return p;
    }
    throw std::runtime_error("no free worker port");
}

std::vector<std::int64_t> freeWorkerPorts(std::size_t count) {
    std::vector<std::int64_t> ports;
    while (ports.size() < count) ports.push_back(freeWorkerPort());
    return ports;
}

RelayProcess::RelayProcess(const std::vector<std::int64_t>& workerPorts,
                           std::vector<std::string> extraArgs, std::optional<unsigned> maxFiles)
    : httpPort_(freePort()) {
    std::vector<std::string> args{"-http", std::to_string(httpPort_)};
    for (auto p : workerPorts) {
        args.push_back("-port");
        args.push_back(std::to_string(p));
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(RELAY_BINARY, args, maxFiles);
    // Its start-up lines go out through the log's writer thread, so they may reach the
    // file a moment after the port is served: a test that counts lines counts them all.
    // Start-up goes on after its last line, opening what main keeps (its signals' own
    // descriptors, say), and catching the habitual signals (SIGUSR2 among them) is the
    // last of it: a test that counts descriptors from here counts them all.
    // Connected to once only: the relay counts each connection it accepts.
    bool exited = false;
    bool connected = false;
    const bool started = waitUntil(
        [&] {
            exited = process_->waitExit(0ms).has_value();
            if (!connected) connected = HttpConnection::canConnect(httpPort_);
            return exited || (connected &&
                              process_->stderrText().find("starting server on port") !=
                                  std::string::npos &&
                              catchesSignal(process_->pid(), SIGUSR2).value_or(true));
        },
        10s);
    if (started && !exited) return;
    throw std::runtime_error("relay did not start: " + process_->stderrText());
}

std::optional<bool> catchesSignal(pid_t pid, int signal) {
    // Bit n - 1 of SigCgt stands for signal n.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
    }
    return std::nullopt;
}

int openDescriptors(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    }
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

unsigned raiseOwnDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<unsigned>(limit.rlim_cur);
}

std::vector<std::string> logMessages(const std::string& log) {
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        messages.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return messages;
}

int countLines(const std::string& log, const std::string& text) {
    int count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

LoopbackListener::LoopbackListener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        fd = -1;
        return;
    }
    port = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd >= 0) close(fd);
}

std::string limitsText(const BinaryLimits& limits) {
    std::string text;
    const auto add = [&](const char* name, const std::string& value) {
        if (!text.empty()) text += ',';
        text += std::string(name) + "=" + value;
    };
    const std::pair<const char*, const std::optional<std::chrono::milliseconds>*> durations[] = {
        {"reply_wait", &limits.replyWait},     {"port_wait", &limits.portWait},
        {"record_check", &limits.recordCheck}, {"worker_check", &limits.workerCheck},
        {"log_exit", &limits.logExit}};
    for (const auto& [name, value] : durations) {
        if (*value) add(name, std::to_string(std::max<long long>(1, (*value)->count())) + "ms");
    }
    if (limits.logQueueLines) add("log_queue_lines", std::to_string(*limits.logQueueLines));
    return text;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace testing_support
