#pragma once
// Workers that break an exchange off, and the checks each such exchange must pass: run on
// the relay in this process, with short limits (in_process_front_test.cpp), and on any
// relay a test starts.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.hpp"
#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace testing_support {

struct WorkerFault {
    std::string name;
    FakeWorker::Behaviour behaviour;
    std::size_t bodySize;
    int status;  // 0: the client's connection closes without a response
    std::string logLine;
};
inline void PrintTo(const WorkerFault& c, std::ostream* out) { *out << c.name; }

// Set once the relay has logged that it gave up sending, for workers that wait for it.
inline std::atomic<bool> relayGaveUpSending{false};
// Requests that reached a worker as a clean end of stream although the relay could not
// send them whole.
inline std::atomic<int> truncatedButClean{0};

inline WorkerFault workerThatNeverReads() {
    return WorkerFault{"NeverReads",
                       [](WorkerCall& call) {
                           // Reads only once the relay has given up: what it finds must be
                           // a broken stream, not a shorter request.
                           const auto until = std::chrono::steady_clock::now() + 30s;
                           while (!relayGaveUpSending && std::chrono::steady_clock::now() < until) {
                               std::this_thread::sleep_for(10ms);
                           }
                           call.readRequest();
                           if (!call.broken) ++truncatedButClean;
                       },
                       // More than the socket buffers between relay and worker can hold. The
                       // send gives up after its bound, and the client still gets its 500.
                       24 << 20, 500, "failed to write body to kestrune"};
}

// Each faulty exchange ends as documented, and afterwards every port is back: as many
// concurrent requests as there are ports all succeed. `startRelay(ports)` gives the relay
// under test as a unique_ptr; `answeredAfter`, if given, gets how long the faulty
// requests took to be answered.
template <typename StartRelay>
void expectFaultEndsAsDocumentedAndLosesNoPort(
    const WorkerFault& c, StartRelay startRelay,
    std::chrono::steady_clock::duration* answeredAfter = nullptr) {
    relayGaveUpSending = false;
    truncatedButClean = 0;
    const auto ports = freeWorkerPorts(2);
    std::atomic<bool> healthy{false};
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(p, [&](WorkerCall& call) {
            if (healthy) return FakeWorker::echo(call);
            c.behaviour(call);
        }));
    }
    auto relayOwner = startRelay(ports);
    auto& relay = *relayOwner;
    const std::string body(c.bodySize, 'b');
    const auto sent = std::chrono::steady_clock::now();
    std::vector<std::future<std::optional<HttpResponse>>> faulty;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        faulty.push_back(std::async(std::launch::async, [&] {
            return httpRequest(relay.httpPort(), "POST", "/", body, 30s);
        }));
    }
    for (auto& f : faulty) {
        auto response = f.get();
        if (c.status == 0) {
            EXPECT_FALSE(response);
        } else {
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, c.status);
            if (c.status == 200) {
                EXPECT_EQ(response->body.size(), 8u << 20);
            }
        }
    }
    if (answeredAfter) *answeredAfter = std::chrono::steady_clock::now() - sent;
    if (!c.logLine.empty()) {
        EXPECT_TRUE(relay.waitForLog(c.logLine)) << relay.log();
    }
    relayGaveUpSending = true;
    for (auto& worker : workers) worker.reset();  // waits for what they were doing
    EXPECT_EQ(truncatedButClean, 0);
    for (auto p : ports) workers.push_back(std::make_unique<FakeWorker>(p));

    healthy = true;
    // A port whose worker may have held the request comes back after its drain.
    const int drains = countLines(relay.log(), "failed to write body to kestrune") +
                       countLines(relay.log(), "could not read response body");
    ASSERT_TRUE(waitForLines(relay, "no late reply from kestrune port", drains, 20s))
        << relay.log();
    expectEveryPortServes(relay, ports.size());
}

}  // namespace testing_support
