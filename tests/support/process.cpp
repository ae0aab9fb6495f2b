#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

namespace testing_support {

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args) {
    char pathTemplate[] = "/tmp/relay-test-stderr-XXXXXX";
    const int fd = mkstemp(pathTemplate);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    stderrPath_ = pathTemplate;

    std::vector<std::string> argvStrings{binary};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(fd, STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        // Sockets the test holds (fake workers, ports kept busy) must not live on in
        // the child.
        close_range(3, ~0U, 0);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(fd);
}

ChildProcess::~ChildProcess() {
    kill();
    unlink(stderrPath_.c_str());
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds bound) {
    if (exitStatus_) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

void ChildProcess::kill() {
    if (pid_ <= 0 || exitStatus_) return;
    ::kill(pid_, SIGKILL);
    waitExit(10s);
}

std::string ChildProcess::stderrText() const {
    std::ifstream in(stderrPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        if (stderrText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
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

std::int64_t boundPort(int fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin6_port);
}

// Ports handed out by this process, so that two calls never give the same one.
std::set<std::int64_t>& handedOut() {
    static std::set<std::int64_t> ports;
    return ports;
}

}  // namespace

std::int64_t freePort() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = bindWildcard(0);
        if (fd < 0) continue;
        const auto port = boundPort(fd);
        close(fd);
        if (handedOut().insert(port).second) return port;
    }
    throw std::runtime_error("no free port");
}

std::int64_t freeWorkerPort() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = bindWildcard(0);
        if (fd < 0) continue;
        const auto p = boundPort(fd);
        const int next = p < 65535 ? bindWildcard(p + 1) : -1;
        close(fd);
        if (next < 0) continue;
        close(next);
        if (handedOut().count(p) || handedOut().count(p + 1)) continue;
        handedOut().insert(p);
        handedOut().insert(p + 1);
        return p;
    }
    throw std::runtime_error("no free worker port");
}

std::vector<std::int64_t> freeWorkerPorts(std::size_t count) {
    std::vector<std::int64_t> ports;
    while (ports.size() < count) ports.push_back(freeWorkerPort());
    return ports;
}

RelayProcess::RelayProcess(const std::vector<std::int64_t>& workerPorts,
                           std::vector<std::string> extraArgs)
    : httpPort_(freePort()) {
    std::vector<std::string> args{"-http", std::to_string(httpPort_)};
    for (auto p : workerPorts) {
        args.push_back("-port");
        args.push_back(std::to_string(p));
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(RELAY_BINARY, args);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (HttpConnection::canConnect(httpPort_)) return;
        if (process_->waitExit(0ms)) break;
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("relay did not start: " + process_->stderrText());
}

int countLines(const std::string& log, const std::string& text) {
    int count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace testing_support
