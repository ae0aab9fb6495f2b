#pragma once
// A worker for end-to-end tests: listens on 127.0.0.1:p and runs a scripted
// behaviour, each request on a thread of its own, so that a test can make a worker
// misbehave in any way the relay must survive.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

struct WorkerCall {
    std::int64_t port;
    int requestFd;
    int index;  // 0 for the worker's first request
    // Set by readRequest when the request ended in a reset rather than a clean end:
    // the relay could not send it whole.
    bool broken = false;
    // Set by readRequest once it has read up to the relay's end of the request.
    bool readToItsEnd = false;
    // Reads the request connection to its end.
    std::string readRequest();
    // Reads the request to its end and adds it to its worker's record.
    std::string readRecorded();
    // Connects to the reply port p + 1; -1 on failure.
    int connectBack() const;
    // Sends a whole reply over a fresh reply connection and closes it.
    bool reply(std::string_view bytes) const;
    // The same, but ends only its side and keeps the connection until the relay has closed
    // it (bounded): while it is open the kernel can tell the relay whose it is.
    bool replyAndWait(std::string_view bytes) const;
    // Closes the request's connection now rather than once the behaviour returns: the
    // worker's receipt of the payment.
    void closeRequest();
};

class FakeWorker {
public:
    using Behaviour = std::function<void(WorkerCall&)>;
    static void echo(WorkerCall& call);

    // `serial`: one request at a time, as real workers do; otherwise each request runs
    // on a thread of its own.
    explicit FakeWorker(std::int64_t port, Behaviour behaviour = echo, bool serial = false);
    FakeWorker(const FakeWorker&) = delete;
    FakeWorker& operator=(const FakeWorker&) = delete;
    ~FakeWorker();
    // As the worker's process dying between two payments: the calls under way are
    // finished, the connections not yet taken are reset, and from then on its port
    // refuses. What it recorded stays readable.
    void stop();

    int calls() const { return calls_.load(); }
    std::int64_t port() const { return port_; }
    // Requests seen, in arrival order; filled by behaviours that read with readRecorded
    // or call `record` (echo does).
    std::vector<std::string> requests() const;
    void record(std::string request);

private:
    void acceptLoop();
    std::int64_t port_;
    Behaviour behaviour_;
    bool serial_;
    int listenFd_ = -1;
    bool stopped_ = false;
    std::atomic<int> calls_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> callThreads_;
    std::thread acceptThread_;
};

// Sends `bytes` on `fd` in full.
bool sendAll(int fd, std::string_view bytes);

}  // namespace testing_support
