// The real binary under a service manager's notification socket (NOTIFY_SOCKET), as
// systemd runs a Type=notify service: what it says, when, and from which process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace testing_support;

namespace {

struct Notification {
    pid_t sender = 0;
    std::string text;
};

// A datagram socket bound where NOTIFY_SOCKET points for the children the test starts;
// it takes the sender's credentials with each message, as systemd does to enforce
// NotifyAccess=main.
class NotifySocket {
  public:
    NotifySocket() {
        char directory[] = "/tmp/relay-test-notify-XXXXXX";
        if (!mkdtemp(directory)) return;
        directory_ = directory;
        path_ = directory_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        const int on = 1;
        if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        environment_.emplace("NOTIFY_SOCKET", path_);
    }
    ~NotifySocket() {
        environment_.reset();
        if (fd_ >= 0) close(fd_);
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ready() const { return fd_ >= 0; }

    // The next message, waiting at most `bound`.
    std::optional<Notification> receive(std::chrono::milliseconds bound) {
        pollfd polled{fd_, POLLIN, 0};
        if (poll(&polled, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
        char text[4096];
        iovec part{text, sizeof text};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const auto length = recvmsg(fd_, &message, MSG_DONTWAIT);
        if (length < 0) return std::nullopt;
        Notification received{0, std::string(text, static_cast<std::size_t>(length))};
        for (auto* header = CMSG_FIRSTHDR(&message); header;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                received.sender = credentials.pid;
            }
        }
        seen_.push_back(received);
        return received;
    }

    // Receives until a message holds the line `line` (whole), within `bound`.
    std::optional<Notification> waitForLine(const std::string& line,
                                            std::chrono::milliseconds bound = 10s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (const auto& earlier : seen_) {
            if (holdsLine(earlier.text, line)) return earlier;
        }
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            const auto received = receive(left);
            if (!received) return std::nullopt;
            if (holdsLine(received->text, line)) return received;
        }
    }

    // Every message so far, for a failure's message.
    std::string transcript() const {
        std::string text;
        for (const auto& message : seen_) text += "[" + message.text + "] ";
        return text;
    }

    static bool holdsLine(const std::string& text, const std::string& line) {
        return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
    }

  private:
    int fd_ = -1;
    std::string directory_;
    std::string path_;
    std::optional<ScopedEnvironment> environment_;
    std::vector<Notification> seen_;
};

// READY=1 once the relay serves, from the main process (systemd drops what another
// sends under NotifyAccess=main), with the ports in the status line; STOPPING=1 the
// moment SIGTERM starts the graceful stop, and a status line that says so.
TEST(ServiceNotify, ReadyWhileServingThenStoppingOnSigterm) {
    NotifySocket notify;
    ASSERT_TRUE(notify.ready());
    const auto ports = freeWorkerPorts(2);
    FakeWorker first(ports[0]);
    FakeWorker second(ports[1]);
    RelayProcess relay(ports, {"-timeout", "5"});
    const pid_t pid = relay.process().pid();

    const auto ready = notify.waitForLine("READY=1");
    ASSERT_TRUE(ready) << notify.transcript() << relay.log();
    EXPECT_EQ(ready->sender, pid);
    const auto status =
        notify.waitForLine("STATUS=ports: 2 free, 0 busy, 0 set aside; requests served: 0");
    ASSERT_TRUE(status) << notify.transcript();
    EXPECT_EQ(status->sender, pid);
    // Ready means serving: a payment goes through.
    const auto response = httpRequest(relay.httpPort(), "POST", "/pay", "amount=1");
    ASSERT_TRUE(response) << relay.log();
    EXPECT_EQ(response->status, 200);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto stopping = notify.waitForLine("STOPPING=1");
    ASSERT_TRUE(stopping) << notify.transcript() << relay.log();
    EXPECT_EQ(stopping->sender, pid);
    EXPECT_TRUE(notify.waitForLine(
        "STATUS=stopping; ports: 2 free, 0 busy, 0 set aside; requests served: 1"))
        << notify.transcript();
    EXPECT_EQ(relay.process().waitExit(), 0) << relay.log();
}

// A start-up that fails never says READY=1, not even one that fails as late as can be,
// with the HTTP port already listening: systemd would otherwise count the service as
// started, and its dependants with it.
TEST(ServiceNotify, NoReadyWhenStartUpFails) {
    NotifySocket notify;
    ASSERT_TRUE(notify.ready());
    const auto p = std::to_string(freeWorkerPort());
    ChildProcess relay(RELAY_BINARY, {"-http", p, "-port", p});
    ASSERT_EQ(relay.waitExit(), 1) << relay.stderrText();
    EXPECT_TRUE(relay.waitForStderr("kestrune port " + p + " is the http port", 0ms))
        << relay.stderrText();
    // The relay has exited: whatever it sent is queued already.
    while (notify.receive(0ms)) {
    }
    EXPECT_EQ(notify.transcript().find("READY=1"), std::string::npos) << notify.transcript();
}

}  // namespace
