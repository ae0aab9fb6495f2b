#include "support/fake_worker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace testing_support {

namespace {
// Lets readRecorded find its worker, since a WorkerCall holds no pointer to one. It is set per
// thread just before the behaviour runs, so readRecorded must be called on that same thread.
thread_local FakeWorker* currentWorker = nullptr;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error; a SIGPIPE would end
        // the whole test process.
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string WorkerCall::readRequest() {
    std::string request;
    char chunk[65536];
    for (;;) {
        const auto n = recv(requestFd, chunk, sizeof chunk, 0);
        if (n < 0) broken = true;
        if (n == 0) readToItsEnd = true;
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
    }
    return request;
}

std::string WorkerCall::readRecorded() {
    auto request = readRequest();
    currentWorker->record(request);
    return request;
}

int WorkerCall::connectBack() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port + 1));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WorkerCall::reply(std::string_view bytes) const {
    const int fd = connectBack();
    if (fd < 0) return false;
    const bool sent = sendAll(fd, bytes);
    close(fd);
    return sent;
}

bool WorkerCall::replyAndWait(std::string_view bytes) const {
    const int fd = connectBack();
    if (fd < 0) return false;
    const bool sent = sendAll(fd, bytes);
    shutdown(fd, SHUT_WR);
    pollfd ready{fd, POLLIN, 0};
    char scratch[256];
    for (int reads = 0; reads < 64 && poll(&ready, 1, 5000) > 0; ++reads) {
        if (recv(fd, scratch, sizeof scratch, 0) <= 0) break;
    }
    close(fd);
    return sent;
}

void WorkerCall::closeRequest() {
    if (requestFd >= 0) {
        // A program the test starts meanwhile holds a copy of every descriptor for a moment
        // (its spawn copies the descriptor table before its exec closes them), and a close
        // alone then ends nothing: the relay would see this worker reply before its close.
        // The shutdown ends the connection at once, as a close does in a worker that starts
        // nothing. (A close with the request still unread is a reset, which stays one.)
        if (readToItsEnd) shutdown(requestFd, SHUT_RDWR);
        close(requestFd);
    }
    requestFd = -1;
}

// As workers usually do: the request's connection is closed once it is read, before the
// reply goes out.
void FakeWorker::echo(WorkerCall& call) {
    auto request = call.readRecorded();
    call.closeRequest();
    call.reply(request);
}

FakeWorker::FakeWorker(std::int64_t port, Behaviour behaviour, bool serial)
    : port_(port), behaviour_(std::move(behaviour)), serial_(serial) {
    // Close-on-exec, all of them: a program the test starts meanwhile (openssl, curl,
    // python) would otherwise inherit a payment's connection and hold it open past the
    // worker's close, which the relay then sees only once that program exits.
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 128) != 0) {
        close(listenFd_);
        throw std::runtime_error("fake worker cannot listen on " + std::to_string(port));
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeWorker::~FakeWorker() { stop(); }

void FakeWorker::stop() {
    if (std::exchange(stopped_, true)) return;
    // Wakes the blocked accept. The descriptor is closed only after the join, so its number cannot
    // be reused while the loop still needs it.
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    // Only the accept thread adds to this list, so after its join the list can be walked without a
    // lock.
    for (auto& thread : callThreads_) thread.join();
}

void FakeWorker::acceptLoop() {
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int index = calls_++;
        auto serve = [this, fd, index] {
            currentWorker = this;
            WorkerCall call{port_, fd, index, false};
            behaviour_(call);
            call.closeRequest();
        };
        if (serial_) {
            serve();
        } else {
            callThreads_.emplace_back(serve);
        }
    }
}

std::vector<std::string> FakeWorker::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeWorker::record(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

}  // namespace testing_support
