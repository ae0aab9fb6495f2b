// One Prometheus for the run's scrape cases: Prometheus hands a new target to its scrapers
// only on a five-second tick of its own, whatever the configuration, so a case that starts
// its own waits that out. Started first (`start STATE`), it already scrapes, every 100 ms,
// the two operators' listener ports it names in STATE, where the cases then start their
// relays: one plain, one over mutual TLS with the certificates it names. It holds the
// claims on its ports, so that no other case is given them, until the process that started
// it (ctest) has ended, `stop STATE` ends it, or half an hour has passed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/shared_prometheus.hpp"
#include "support/tls_certificates.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr auto lifetime = std::chrono::minutes(30);

std::string config(const SharedPrometheus& shared) {
    return fmt::format(
        "global:\n  scrape_interval: 100ms\n  evaluation_interval: 100ms\n"
        "scrape_configs:\n"
        "  - job_name: {}\n    static_configs:\n      - targets: ['127.0.0.1:{}']\n"
        "  - job_name: {}\n    scheme: https\n"
        "    tls_config:\n      ca_file: {}/ca.pem\n      cert_file: {}/client.pem\n"
        "      key_file: {}/client-key.pem\n"
        "    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
        SharedPrometheus::plainJob, shared.plainTarget, SharedPrometheus::tlsJob,
        shared.certificates, shared.certificates, shared.certificates, shared.tlsTarget);
}

bool ready(std::int64_t port) {
    try {
        const auto response = httpRequest(port, "GET", "/-/ready", {}, 1s);
        return response && response->status == 200;
    } catch (const std::exception&) {
        return false;  // not listening yet
    }
}

// The start of a process, in clock ticks since the boot: with its PID, what names it, even
// once the PID has been given to another.
std::string startTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto end = stat.rfind(')');
    if (end == std::string::npos) return {};
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    // The start time is the 22nd field of the line, the 20th after the name.
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    return field;
}

// The supervisor: Prometheus as its child, until a SIGTERM, the end of `owner` or its
// lifetime.
[[noreturn]] void supervise(SharedPrometheus shared, const fs::path& directory, int told,
                            pid_t owner) {
    const auto ownerStart = startTime(owner);
    setsid();
    const int devNull = open("/dev/null", O_RDWR);
    // ctest waits for the setup's output to end: none of it stays open here.
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int status = 1;
    {
        Certificates certs;
        shared.certificates = certs.directory();
        std::ofstream(directory / "prometheus.yml") << config(shared);
        ChildProcess prometheus(PROMETHEUS_BINARY,
                                {"--config.file=" + (directory / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (directory / "data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(shared.webPort)});
        shared.pid = getpid();
        if (waitUntil([&] { return ready(shared.webPort) || prometheus.waitExit(0ms); }, 30s) &&
            ready(shared.webPort)) {
            const auto text = shared.text();
            if (write(told, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
                close(told);
                const auto until = std::chrono::steady_clock::now() + lifetime;
                const timespec look{0, 200'000'000};
                while (std::chrono::steady_clock::now() < until && startTime(owner) == ownerStart &&
                       sigtimedwait(&term, nullptr, &look) < 0) {
                }
                status = 0;
            }
        }
    }
    fs::remove_all(directory);
    _exit(status);
}

int start(const fs::path& state) {
    SharedPrometheus shared;
    shared.webPort = freePort();
    shared.plainTarget = freePort();
    shared.tlsTarget = freePort();
    const auto directory = fs::temp_directory_path() / fmt::format("kestrune-relay-prometheus-{}", getpid());
    fs::create_directories(directory);
    int told[2];
    if (pipe(told) != 0) return 1;
    std::fflush(nullptr);
    const pid_t owner = getppid();
    const pid_t supervisor = fork();
    if (supervisor < 0) return 1;
    if (supervisor == 0) {
        close(told[0]);
        // Its own child, so that it is nobody's to wait for once this process has ended.
        if (fork() != 0) _exit(0);
        supervise(shared, directory, told[1], owner);
    }
    close(told[1]);
    waitpid(supervisor, nullptr, 0);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = read(told[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    close(told[0]);
    const auto started = SharedPrometheus::parse(text);
    if (!started) {
        std::fprintf(stderr, "Prometheus did not start\n");
        return 1;
    }
    const auto making = state.string() + ".new";
    std::ofstream(making) << text;
    fs::rename(making, state);
    std::printf("Prometheus on port %ld scrapes 127.0.0.1:%ld and, over TLS, 127.0.0.1:%ld\n",
                static_cast<long>(started->webPort), static_cast<long>(started->plainTarget),
                static_cast<long>(started->tlsTarget));
    return 0;
}

int stop(const fs::path& state) {
    const auto shared = SharedPrometheus::read(state);
    std::error_code ec;
    fs::remove(state, ec);
    if (!shared) return 0;
    kill(shared->pid, SIGTERM);
    // It ends Prometheus before it exits; an exited process is no fixture, even before
    // whoever inherited it has reaped it.
    waitUntil([&] { return !shared->isFixture(); }, 20s, 20ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s start|stop STATE\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    if (what == "start") return start(argv[2]);
    if (what == "stop") return stop(argv[2]);
    return 2;
}
