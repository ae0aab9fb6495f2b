// Crowds, overload and worker faults against the real binary: what the process itself
// does (its descriptors, memory, CPU) and its own bounds. Hostile clients, and clients
// and workers that wait out a limit, run in process (in_process_front_test.cpp). Every
// loop is bounded in count and time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/checks.hpp"
#include "support/fake_worker.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/time_scale.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

class Hardening : public testing::Test {
protected:
    static void SetUpTestSuite() { raiseOwnDescriptorLimit(); }
};

TEST_F(Hardening, DescriptorExhaustionIsSurvivedWithoutSpinning) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p}, {}, /*maxFiles=*/64);
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        const int fd = openConnection(relay.httpPort());
        if (fd >= 0) flood.push_back(fd);
    }
    // The connections past its cap wait in the listen queue, holding none of its descriptors.
    ASSERT_TRUE(relay.waitForLog("the most served at once", 5s)) << relay.log();
    const auto cpuBefore = cpuTime(relay.process().pid());
    // A quarter of a second with nothing to do (three quarters under the sanitizers, whose
    // own timers and table reads take tens of milliseconds), measured: an accept loop that
    // spins on the full descriptor table burns most of it.
    const auto idleFor = scaled(250ms);
    std::this_thread::sleep_for(idleFor);
    const auto cpuSpent = cpuTime(relay.process().pid()) - cpuBefore;
    EXPECT_LT(cpuSpent, idleFor / 4) << "the accept loop spins";
    EXPECT_FALSE(relay.process().waitExit(0ms));

    for (int fd : flood) close(fd);
    std::optional<HttpResponse> response;
    const auto deadline = Clock::now() + 10s;
    while (!response && Clock::now() < deadline) {
        response = httpRequest(relay.httpPort(), "POST", "/", "after the flood", 3s);
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "after the flood");
    std::printf("flood of %zu connections at a limit of 64 descriptors: %lld ms of CPU in %lld ms\n",
                flood.size(), static_cast<long long>(cpuSpent.count()),
                static_cast<long long>(idleFor.count()));
}

// One sample of a scrape, by its series as the text format writes it; 0 when absent.
double sampleOf(const std::string& scrape, const std::string& series) {
    const auto at = scrape.find("\n" + series + " ");
    if (at == std::string::npos) return 0;
    return std::stod(scrape.substr(at + series.size() + 2));
}

struct DescriptorCrowdCase {
    std::string name;
    bool onOperatorsPort;  // else on the HTTP port
};
void PrintTo(const DescriptorCrowdCase& c, std::ostream* out) { *out << c.name; }

class DescriptorCrowd : public testing::TestWithParam<DescriptorCrowdCase> {
protected:
    static void SetUpTestSuite() { raiseOwnDescriptorLimit(); }
};

// A crowd of idle connections, more than the relay's descriptor limit, arrives while
// payments are at their workers: every reply still gets in and every payment gets its
// 200, no worker is set aside or counted as failing, and the relay says so in a few lines.
TEST_P(DescriptorCrowd, CostsNoPaymentAndMarksNoWorker) {
    const auto& c = GetParam();
    const auto ports = freeWorkerPorts(3);
    Gate crowdIn;
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (const auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(p, [&crowdIn](WorkerCall& call) {
            auto request = call.readRequest();
            crowdIn.wait();
            call.reply("paid " + request);
        }));
    }
    const auto metricsPort = freePort();
    const ScopedEnvironment metrics("KESTRUNE_RELAY_METRICS",
                                    "127.0.0.1:" + std::to_string(metricsPort));
    RelayProcess relay(ports, {"-timeout", "4"}, /*maxFiles=*/128);
    std::vector<std::future<std::optional<HttpResponse>>> payments;
    for (int i = 0; i < 3; ++i) {
        payments.push_back(std::async(std::launch::async, [&relay, i] {
            return httpRequest(relay.httpPort(), "POST", "/", "payment " + std::to_string(i), 20s);
        }));
    }
    ASSERT_TRUE(waitUntil([&] {
        int calls = 0;
        for (const auto& worker : workers) calls += worker->calls();
        return calls == 3;
    })) << relay.log();

    std::vector<int> crowd;
    for (int i = 0; i < 300; ++i) {
        const int fd = openConnection(c.onOperatorsPort ? metricsPort : relay.httpPort());
        if (fd >= 0) crowd.push_back(fd);
    }
    // The relay has taken in all of the crowd it will.
    ASSERT_TRUE(waitUntil([&] {
        const auto log = relay.log();
        return log.find("the most served at once") != std::string::npos ||
               log.find("Accept error") != std::string::npos;
    })) << relay.log();
    crowdIn.open();
    for (int i = 0; i < 3; ++i) {
        const auto response = payments[i].get();
        ASSERT_TRUE(response) << relay.log();
        EXPECT_EQ(response->status, 200) << relay.log();
        EXPECT_EQ(response->body, "paid payment " + std::to_string(i));
    }
    if (c.onOperatorsPort) {
        // The payments' own port has its room still.
        const auto meanwhile = httpRequest(relay.httpPort(), "POST", "/", "meanwhile", 10s);
        ASSERT_TRUE(meanwhile) << relay.log();
        EXPECT_EQ(meanwhile->status, 200) << relay.log();
    }
    for (const int fd : crowd) close(fd);

    std::optional<HttpResponse> scrape;
    ASSERT_TRUE(waitUntil([&] {
        scrape = httpRequest(metricsPort, "GET", "/metrics", {}, 2s);
        return scrape && scrape->status == 200;
    })) << relay.log();
    for (const auto p : ports) {
        const auto series = [&](const std::string& outcome) {
            return "kestrune_relay_worker_exchanges_total{outcome=\"" + outcome + "\",port=\"" +
                   std::to_string(p) + "\"}";
        };
        EXPECT_EQ(sampleOf(scrape->body, series("connect_failed")), 0) << scrape->body;
        EXPECT_EQ(sampleOf(scrape->body, series("timed_out")), 0) << scrape->body;
        EXPECT_GE(sampleOf(scrape->body, series("reply")), 1) << scrape->body;
    }
    const auto log = relay.log();
    EXPECT_EQ(log.find("set aside"), std::string::npos) << log;
    EXPECT_LE(countLines(log, "Accept error"), 3) << log;
    EXPECT_LE(countLines(log, "the most served at once"), 3) << log;
}

INSTANTIATE_TEST_SUITE_P(Hardening, DescriptorCrowd,
                         testing::Values(DescriptorCrowdCase{"OnTheHttpPort", false},
                                         DescriptorCrowdCase{"OnTheOperatorsPort", true}),
                         [](const auto& info) { return info.param.name; });

// Connections that never send a byte, held open on `port` by a thread of their own: each
// one the relay closes is opened again at once, so that the crowd keeps a listener at its
// cap and stays ahead of other clients in its queue. Bounded in time and in reopenings.
class IdleCrowd {
public:
    IdleCrowd(std::int64_t port, int count) : thread_([this, port, count] { run(port, count); }) {}
    IdleCrowd(const IdleCrowd&) = delete;
    IdleCrowd& operator=(const IdleCrowd&) = delete;
    ~IdleCrowd() { stop(); }
    // Its connections closed, for good.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int opened() const { return opened_.load(); }
    int reopened() const { return reopened_.load(); }

private:
    void run(std::int64_t port, int count) {
        std::vector<pollfd> crowd;
        for (int i = 0; i < count && !stopping_; ++i) {
            const int fd = openConnection(port);
            if (fd >= 0) crowd.push_back({fd, POLLIN, 0});
        }
        opened_ = static_cast<int>(crowd.size());
        const auto until = Clock::now() + 60s;
        while (!stopping_ && Clock::now() < until && reopened_ < 1'000'000) {
            if (poll(crowd.data(), crowd.size(), 5) <= 0) continue;
            for (auto& member : crowd) {
                if (member.fd < 0 || member.revents == 0) continue;
                char byte = 0;
                if (recv(member.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;  // never sent
                close(member.fd);
                member.fd = openConnection(port);
                ++reopened_;
            }
        }
        for (const auto& member : crowd) {
            if (member.fd >= 0) close(member.fd);
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> opened_{0};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

struct IdleCrowdCase {
    std::string name;
    bool onOperatorsPort;  // else on the HTTP port
    int crowd;             // connections, well past the listener's cap
};
void PrintTo(const IdleCrowdCase& c, std::ostream* out) { *out << c.name; }

class IdleCrowdAtTheCap : public testing::TestWithParam<IdleCrowdCase> {
protected:
    static void SetUpTestSuite() { raiseOwnDescriptorLimit(); }
};

// A crowd of idle connections keeps a listener at its cap (184 connections on the HTTP
// port, 26 on the operators' one, at a limit of 300 descriptors) and reopens every one
// closed: the relay closes the longest idle to let others in, so an ordinary client, one
// request at a time, gets its answer within a few seconds, far inside the 10 s a
// connection may take to send its first request, instead of waiting behind the crowd in
// the kernel's queue until it gives up (and its payment is then made for no one). A
// connection with a request under way is never closed for it: a request whose head is
// still arriving, and on the HTTP port a payment at a slow worker.
TEST_P(IdleCrowdAtTheCap, LetsClientsInAndCutsOffNoRequest) {
    const auto& c = GetParam();
    const auto ports = freeWorkerPorts(2);
    Gate slowWorker;
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (const auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(p, [&slowWorker](WorkerCall& call) {
            auto request = call.readRequest();
            if (request == "slow") slowWorker.wait(40s);
            call.reply("paid " + request);
        }));
    }
    const OpenAtTheEnd slowWorkerGoesOn(slowWorker);
    const auto payments = [&workers] {
        int calls = 0;
        for (const auto& worker : workers) calls += worker->calls();
        return calls;
    };
    const auto metricsPort = freePort();
    const ScopedEnvironment metrics("KESTRUNE_RELAY_METRICS",
                                    "127.0.0.1:" + std::to_string(metricsPort));
    RelayProcess relay(ports, {"-timeout", "40"}, /*maxFiles=*/300);
    const auto port = c.onOperatorsPort ? metricsPort : relay.httpPort();
    const auto request = [&](const std::string& body, std::chrono::milliseconds bound) {
        return c.onOperatorsPort ? httpRequest(port, "GET", "/ready", {}, bound)
                                 : httpRequest(port, "POST", "/", body, bound);
    };
    const auto expected = [&](const std::string& body) {
        return c.onOperatorsPort ? std::string("ready\n") : "paid " + body;
    };
    int paymentsAnswered = 0;

    std::future<std::optional<HttpResponse>> slowPayment;
    if (!c.onOperatorsPort) {
        slowPayment = std::async(std::launch::async, [&relay] {
            return httpRequest(relay.httpPort(), "POST", "/", "slow", 60s);
        });
        ASSERT_TRUE(waitUntil([&] { return payments() == 1; })) << relay.log();
    }
    // Its head is still arriving when the crowd comes.
    const std::string unfinished = c.onOperatorsPort
                                       ? requestText("GET", "/ready", {})
                                       : requestText("POST", "/", "unfinished");
    HttpConnection arriving(port);
    ASSERT_TRUE(arriving.send(unfinished.substr(0, 20)));

    const auto cpuBefore = cpuTime(relay.process().pid());
    const auto crowdBegan = Clock::now();
    IdleCrowd crowd(port, c.crowd);
    ASSERT_TRUE(waitUntil([&] { return crowd.opened() == c.crowd; })) << relay.log();
    ASSERT_TRUE(relay.waitForLog("the most served at once", 5s)) << relay.log();

    Clock::duration slowest{};
    for (int i = 0; i < 5; ++i) {
        const auto body = "payment " + std::to_string(i);
        const auto sent = Clock::now();
        const auto response = request(body, 3s);
        slowest = std::max(slowest, Clock::now() - sent);
        if (!response) {
            ADD_FAILURE() << "request " << i << " got no answer within 3 s";
            continue;
        }
        EXPECT_EQ(response->status, 200) << relay.log();
        EXPECT_EQ(response->body, expected(body));
        if (!c.onOperatorsPort) ++paymentsAnswered;
    }
    // The crowd has been let in past the cap a few times over meanwhile.
    EXPECT_GE(crowd.reopened(), 100);
    ASSERT_TRUE(arriving.send(unfinished.substr(20)));
    const auto finished = arriving.readResponse(3s);
    if (finished) {
        EXPECT_EQ(finished->status, 200) << relay.log();
        EXPECT_EQ(finished->body, expected("unfinished"));
        if (!c.onOperatorsPort) ++paymentsAnswered;
    } else {
        ADD_FAILURE() << "the request whose head was arriving got no answer";
    }
    if (!c.onOperatorsPort) {
        slowWorker.open();
        const auto slow = slowPayment.get();
        if (slow) {
            EXPECT_EQ(slow->status, 200) << relay.log();
            EXPECT_EQ(slow->body, "paid slow");
            ++paymentsAnswered;
        } else {
            ADD_FAILURE() << "the payment at the slow worker got no answer";
        }
    }
    const auto reopened = crowd.reopened();
    crowd.stop();
    const auto pressed = Clock::now() - crowdBegan;
    const auto cpuSpent = cpuTime(relay.process().pid()) - cpuBefore;
    if (!c.onOperatorsPort) {
        // Whatever still waited in the queue has been taken in by the time a payment sent
        // now is answered: none was sent for a client that had given up.
        const auto last = request("last", 20s);
        ASSERT_TRUE(last) << relay.log();
        EXPECT_EQ(last->status, 200) << relay.log();
        ++paymentsAnswered;
        EXPECT_EQ(payments(), paymentsAnswered) << relay.log();
    }
    const auto log = relay.log();
    EXPECT_GE(countLines(log, "idle, the longest idle first"), 1) << log;
    EXPECT_LE(countLines(log, "the most served at once"), 10) << log;
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("%s: a crowd of %d idle connections, reopened %d times in %lld ms (%lld ms of the "
                "relay's CPU) while 6 requests were answered, the slowest of the 5 sent one at a "
                "time in %lld ms\n",
                c.name.c_str(), c.crowd, reopened, ms(pressed), ms(cpuSpent), ms(slowest));
}

INSTANTIATE_TEST_SUITE_P(Hardening, IdleCrowdAtTheCap,
                         testing::Values(IdleCrowdCase{"OnTheHttpPort", false, 1000},
                                         IdleCrowdCase{"OnTheOperatorsPort", true, 300}),
                         [](const auto& info) { return info.param.name; });

// The lowest descriptor number `pid` has free: as its limit, no descriptor can be opened.
rlim_t lowestFreeDescriptor(pid_t pid) {
    std::set<rlim_t> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(std::stoul(entry.path().filename().string()));
    }
    rlim_t lowest = 0;
    while (open.count(lowest)) ++lowest;
    return lowest;
}

// A reply that comes while the relay has no descriptor to accept it with waits in the
// listener's queue, and is taken in once one frees within the reply wait: its payment
// gets its 200, and nothing is held against the worker.
TEST_F(Hardening, AReplyThatFindsNoDescriptorIsTakenInOnceOneFrees) {
    const auto p = freeWorkerPort();
    Gate outOfDescriptors;
    FakeWorker worker(p, [&outOfDescriptors](WorkerCall& call) {
        auto request = call.readRequest();
        outOfDescriptors.wait();
        call.reply("paid " + request);
    });
    RelayProcess relay({p}, {"-timeout", "10"}, /*maxFiles=*/256);
    const auto pid = relay.process().pid();
    auto payment = std::async(std::launch::async, [&relay] {
        return httpRequest(relay.httpPort(), "POST", "/", "payment", 30s);
    });
    ASSERT_TRUE(waitUntil([&] { return worker.calls() == 1; })) << relay.log();
    rlimit saved{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    const rlimit none{lowestFreeDescriptor(pid), saved.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
    outOfDescriptors.open();
    const bool refused = relay.waitForLog("could not open connection on listener for port " +
                                          std::to_string(p + 1));
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_TRUE(refused) << relay.log();
    const auto response = payment.get();
    ASSERT_TRUE(response) << relay.log();
    EXPECT_EQ(response->status, 200) << relay.log();
    EXPECT_EQ(response->body, "paid payment");
    EXPECT_EQ(relay.log().find("set aside"), std::string::npos) << relay.log();
}

struct CrowdFigures {
    int fdsHeld, fdsAfter;
    long rssHeld, rssAfter;
};

// Opens `count` connections, sends a request on every 500th while all are held, checks
// the replies, then closes them all and waits for the relay to let go of them.
CrowdFigures holdCrowd(RelayProcess& relay, int count, int fdsBefore) {
    const auto pid = relay.process().pid();
    CrowdFigures figures{};
    std::vector<int> connections;
    for (int i = 0; i < count; ++i) {
        const int fd = openConnection(relay.httpPort());
        EXPECT_GE(fd, 0) << "connection " << i;
        if (fd < 0) break;
        connections.push_back(fd);
    }
    for (std::size_t i = 0; i < connections.size(); i += 500) {
        EXPECT_TRUE(sendAll(connections[i], requestText("POST", "/", "held " + std::to_string(i))));
    }
    // Every connection accepted, and every request on its way to the worker.
    waitUntil([&] {
        figures.fdsHeld = openDescriptors(pid);
        return figures.fdsHeld >= fdsBefore + static_cast<int>(connections.size());
    }, 10s, /*interval=*/20ms);
    figures.rssHeld = residentKiB(pid);
    for (std::size_t i = 0; i < connections.size(); i += 500) {
        std::string reply;
        char chunk[4096];
        const auto deadline = Clock::now() + 10s;
        while (reply.find("held " + std::to_string(i)) == std::string::npos &&
               Clock::now() < deadline) {
            pollfd pfd{connections[i], POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            const auto n = recv(connections[i], chunk, sizeof chunk, 0);
            if (n <= 0) break;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << i;
        EXPECT_NE(reply.find("held " + std::to_string(i)), std::string::npos) << i;
    }
    for (int fd : connections) close(fd);
    waitUntil([&] {
        figures.fdsAfter = openDescriptors(pid);
        return figures.fdsAfter <= fdsBefore + 5;
    }, 10s, /*interval=*/20ms);
    figures.rssAfter = residentKiB(pid);
    return figures;
}

// Ten thousand keep-alive connections held at once are served; afterwards every
// descriptor is released, and a second crowd reuses the first one's memory instead of
// adding to it.
TEST_F(Hardening, TenThousandKeepAliveConnections) {
    constexpr int count = 10000;
    if (raiseOwnDescriptorLimit() < count + 200) GTEST_SKIP() << "descriptor limit too low";
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    const auto pid = relay.process().pid();
    // One request first, so that the baseline includes what serving allocates once, taken
    // once its connection and exchange have let go of their descriptors.
    const int fdsAtStart = openDescriptors(pid);
    ASSERT_TRUE(httpRequest(relay.httpPort(), "POST", "/", "warm"));
    EXPECT_TRUE(waitUntil([&] { return openDescriptors(pid) <= fdsAtStart; }));
    const int fdsBefore = openDescriptors(pid);
    const long rssBefore = residentKiB(pid);

    const auto first = holdCrowd(relay, count, fdsBefore);
    const auto second = holdCrowd(relay, count, fdsBefore);
    for (const auto& crowd : {first, second}) {
        EXPECT_GE(crowd.fdsHeld, fdsBefore + count);
        EXPECT_LE(crowd.fdsAfter, fdsBefore + 5);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const long firstCost = first.rssHeld - rssBefore;
    EXPECT_LE(second.rssHeld, first.rssHeld + firstCost / 10);
    EXPECT_LE(second.rssAfter, first.rssAfter + firstCost / 10);
#endif
    EXPECT_TRUE(httpRequest(relay.httpPort(), "POST", "/", "still"));
    std::printf(
        "%d connections, twice: descriptors %d -> %d -> %d, %d -> %d; resident KiB %ld -> %ld -> "
        "%ld, %ld -> %ld (%.0f bytes per connection)\n",
        count, fdsBefore, first.fdsHeld, first.fdsAfter, second.fdsHeld, second.fdsAfter,
        rssBefore, first.rssHeld, first.rssAfter, second.rssHeld, second.rssAfter,
        (first.rssHeld - rssBefore) * 1024.0 / count);
}

// A crowd of heads that never end, more than the budget holds (lowered here, so that a few
// thousand connections are enough): the relay's resident memory stays within the budget
// plus the 8 KiB a connection that the README states, the heads it cannot hold are turned
// away at once, and an ordinary payment is served meanwhile. (The hostile clients' table
// has the same crowd in process; this is the binary's own figure, with its allocator
// settings and every event loop.)
TEST_F(Hardening, UnfinishedHeadsCostNoMoreThanTheBudgetAndAFixedSumPerConnection) {
    constexpr int count = 3000;
    constexpr long budgetKiB = 16 * 1024;
    if (raiseOwnDescriptorLimit() < count + 200) GTEST_SKIP() << "descriptor limit too low";
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    const ScopedEnvironment budget("KESTRUNE_RELAY_MEMORY_BUDGET", "16M");
    RelayProcess relay({p});
    const auto pid = relay.process().pid();
    ASSERT_TRUE(httpRequest(relay.httpPort(), "POST", "/", "warm"));
    const long rssBefore = residentKiB(pid);
    std::atomic<bool> sampling{true};
    std::atomic<long> rssPeak{rssBefore};
    std::thread sampler([&] {
        while (sampling) {
            rssPeak = std::max(rssPeak.load(), residentKiB(pid));
            std::this_thread::sleep_for(10ms);
        }
    });
    int waiting = 0;
    {
        UnfinishedHeads crowd(relay.httpPort(), count, 60000);
        waiting = crowd.waiting();
        EXPECT_EQ(crowd.opened(), count);
        EXPECT_GT(waiting, 0) << "the budget holds no head";
        const std::vector<std::pair<int, int>> refused{{503, count - waiting}};
        EXPECT_EQ(crowd.answers, refused);
        auto payment = httpRequest(relay.httpPort(), "POST", "/", "while heads wait", 5s);
        ASSERT_TRUE(payment);
        EXPECT_EQ(payment->status, 200) << relay.log();
        EXPECT_EQ(payment->body, "while heads wait");
    }
    sampling = false;
    sampler.join();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rssPeak.load() - rssBefore, budgetKiB + count * 8L + 4 * 1024);
#endif
    std::printf("%d connections each sending an unfinished 60 KB head, budget %ld KiB: %d held, "
                "%d turned away; resident KiB %ld -> peak %ld (%.0f bytes per connection past "
                "the budget)\n",
                count, budgetKiB, waiting, count - waiting, rssBefore, rssPeak.load(),
                (rssPeak.load() - rssBefore - budgetKiB) * 1024.0 / count);
}

// With every worker busy, excess requests wait out their wait for a port (shortened from
// the binary's second, which Relay/BusyWorker waits out) and get 503; none is answered
// early, none is lost, and the worker's own request still succeeds.
TEST_F(Hardening, OverloadTurnsAwayAfterTheWaitAndNothingElseDegrades) {
    const auto p = freeWorkerPort();
    // Busy until every excess request has been answered.
    Gate excessAnswered;
    FakeWorker worker(p, [&excessAnswered](WorkerCall& call) {
        auto request = call.readRequest();
        excessAnswered.wait();
        call.reply(request);
    });
    const OpenAtTheEnd workerGoesOn(excessAnswered);
    const auto portWait = scaled(300ms);
    const ScopedBinaryLimits limits({.portWait = portWait});
    RelayProcess relay({p});
    const auto pid = relay.process().pid();
    auto busy = std::async(std::launch::async,
                           [&] { return httpRequest(relay.httpPort(), "POST", "/", "busy"); });
    ASSERT_TRUE(waitUntil([&] { return worker.calls() == 1; })) << relay.log();
    const long rssBefore = residentKiB(pid);

    constexpr int waiters = 500;
    std::vector<std::unique_ptr<HttpConnection>> excess;
    const auto sent = Clock::now();
    for (int i = 0; i < waiters; ++i) {
        excess.push_back(std::make_unique<HttpConnection>(relay.httpPort()));
        ASSERT_TRUE(excess.back()->send(requestText("POST", "/", "excess")));
    }
    // Nothing may be answered before its wait is over: watch every connection until
    // shortly before then.
    const auto watchUntil = sent + portWait * 8 / 10;
    for (auto& connection : excess) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(watchUntil - Clock::now());
        EXPECT_FALSE(connection->readResponse(std::max(left, 0ms)))
            << "answered before the wait ran out";
    }
    const long rssWaiting = residentKiB(pid);
    int turnedAway = 0;
    for (auto& connection : excess) {
        auto response = connection->readResponse(10s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 503);
        turnedAway += response->status == 503;
    }
    EXPECT_GE(Clock::now() - sent, portWait);
    excessAnswered.open();
    auto busyResponse = busy.get();
    ASSERT_TRUE(busyResponse);
    EXPECT_EQ(busyResponse->body, "busy");
    EXPECT_EQ(countLines(relay.log(), "resources are exhausted"), waiters);
    std::printf("%d waiters held at once: resident KiB %ld -> %ld (%.0f bytes per waiter)\n",
                turnedAway, rssBefore, rssWaiting, (rssWaiting - rssBefore) * 1024.0 / waiters);
}

}  // namespace

namespace {

// A request the worker broke off holds nothing of the budget while its port drains: the
// body is gone with the send, so the next large upload still fits.
TEST_F(Hardening, ABrokenSendGivesItsBodysMemoryBackAtOnce) {
    const auto ports = freeWorkerPorts(2);
    FakeWorker breaks(ports[0], [](WorkerCall& call) {
        // Takes a little, then resets: the relay is in the middle of its write.
        char chunk[64 * 1024];
        recv(call.requestFd, chunk, sizeof chunk, MSG_WAITALL);
        const linger reset{1, 0};
        setsockopt(call.requestFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    });
    FakeWorker takes(ports[1], [](WorkerCall& call) {
        call.readRequest();
        call.reply("received");
    });
    const ScopedEnvironment budget("KESTRUNE_RELAY_MEMORY_BUDGET", "16M");
    RelayProcess relay(ports, {"-timeout", "5"});
    const std::string upload(7 << 20, 'u');
    auto broken = httpRequest(relay.httpPort(), "POST", "/", upload);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 500);
    ASSERT_TRUE(relay.waitForLog("failed to write body to kestrune")) << relay.log();
    // The first port is draining for another 5 s; the second takes the next upload.
    auto next = httpRequest(relay.httpPort(), "POST", "/", upload);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200) << relay.log();
    EXPECT_EQ(next->body, "received");
}

}  // namespace
