// Workers failing under a relay running the binary's wiring in this process, with short
// reply waits and back-offs: a payment that never reached its worker goes to another, a
// failing worker is set aside and comes back when a request finds it answering, and,
// whatever fails, no payment reaches two workers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/in_process_relay.hpp"
#include "support/process.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// A payment as a worker takes it: a few milliseconds of work, then the reply. Serial
// workers doing this keep four clients to a few hundred payments a second, which a run of
// several seconds can sustain without running the host out of ports.
void pay(WorkerCall& call) {
    std::this_thread::sleep_for(5ms);
    FakeWorker::echo(call);
}

// The relay's first back-off in these cases, and its reply wait: a failed exchange keeps
// its port for its drain, and a short drain keeps each case short. The rest as the
// binary has them with -timeout 1.
constexpr auto firstBackoff = scaled(100ms);
constexpr auto replyWait = scaled(150ms);
InProcessLimits fleetLimits(Clock::duration first = firstBackoff) {
    InProcessLimits limits;
    limits.replyWait = replyWait;
    limits.sendBound = 10s;
    limits.portWait = 1s;
    limits.read = 10s;
    limits.write = 10s;
    limits.firstBackoff = first;
    limits.longestBackoff = 30 * first;
    // What the payments alone make of a worker that is down, as where the kernel's table
    // of listeners cannot be read; watchedLimits() reads it.
    limits.listenerCheckInterval = {};
    return limits;
}
// As the binary runs: the table read between payments (at the in-process interval).
InProcessLimits watchedLimits() {
    auto limits = fleetLimits();
    limits.listenerCheckInterval = InProcessLimits{}.listenerCheckInterval;
    return limits;
}

// Four worker ports, every worker that has run on them, and the relay in front of them.
class Fleet {
public:
    static constexpr std::size_t size = 4;
    Fleet() : ports_(freeWorkerPorts(size)), current_(size, nullptr) {}

    std::int64_t port(std::size_t i) const { return ports_[i]; }
    FakeWorker& worker(std::size_t i) { return *current_[i]; }
    void start(std::size_t i, FakeWorker::Behaviour behaviour = pay) {
        runs_.push_back({fmt::format("worker #{} on port {}", runs_.size(), ports_[i]),
                         std::make_unique<FakeWorker>(ports_[i], std::move(behaviour),
                                                      /*serial=*/true)});
        current_[i] = runs_.back().worker.get();
    }
    // The worker on port i dies; what it took stays on record.
    void stop(std::size_t i) { std::exchange(current_[i], nullptr)->stop(); }
    InProcessRelay& startRelay(const InProcessLimits& limits = fleetLimits()) {
        relay_ = std::make_unique<InProcessRelay>(ports_, limits);
        return *relay_;
    }

    // What each worker that has run took, by its name.
    std::vector<std::pair<std::string, std::vector<std::string>>> records() const {
        std::vector<std::pair<std::string, std::vector<std::string>>> records;
        for (const auto& run : runs_) records.emplace_back(run.name, run.worker->requests());
        return records;
    }

private:
    struct Run {
        std::string name;
        std::unique_ptr<FakeWorker> worker;
    };
    std::vector<std::int64_t> ports_;
    std::vector<Run> runs_;
    std::vector<FakeWorker*> current_;
    // Declared last: the relay ends before the workers do.
    std::unique_ptr<InProcessRelay> relay_;
};

// A payment once taken by a worker is never sent again: no body is in two workers'
// records, nor twice in one, whether the two shared a port or not.
void expectNoPaymentReachedTwoWorkers(const Fleet& fleet) {
    std::map<std::string, std::string> takenBy;
    std::vector<std::string> twice;
    for (const auto& [name, requests] : fleet.records()) {
        for (const auto& body : requests) {
            const auto [first, inserted] = takenBy.emplace(body, name);
            if (!inserted) {
                twice.push_back(fmt::format("'{}' by {} and {}", body, first->second, name));
            }
        }
    }
    EXPECT_TRUE(twice.empty()) << twice.size() << " payments reached a worker twice, the first "
                               << (twice.empty() ? "" : twice.front());
}

struct Answer {
    std::string payment;
    int status = 0;  // 0: no response
    std::string reply;
};

// Clients on keep-alive connections of their own, each payment with a body of its own,
// until `count` payments have been sent, stop() is called or `bound` passes.
class Load {
public:
    Load(std::int64_t httpPort, int clients, int count, Clock::duration bound = 60s) {
        const auto until = Clock::now() + bound;
        for (int c = 0; c < clients; ++c) {
            clients_.emplace_back([this, httpPort, count, until] { run(httpPort, count, until); });
        }
    }
    ~Load() { stop(); }
    // Once every payment has been answered.
    std::vector<Answer> answers() {
        for (auto& client : clients_) {
            if (client.joinable()) client.join();
        }
        return answers_;
    }
    // Once the payments under way have been answered.
    std::vector<Answer> stop() {
        stop_ = true;
        return answers();
    }

private:
    void run(std::int64_t httpPort, int count, Clock::time_point until) {
        std::unique_ptr<HttpConnection> connection;
        while (!stop_ && Clock::now() < until) {
            const int n = sent_++;
            if (n >= count) return;
            Answer answer;
            answer.payment = fmt::format("payment {}", n);
            try {
                if (!connection) connection = std::make_unique<HttpConnection>(httpPort);
                if (connection->send(requestText("POST", "/", answer.payment))) {
                    if (auto response = connection->readResponse(10s)) {
                        answer.status = response->status;
                        answer.reply = std::move(response->body);
                    }
                }
            } catch (const std::exception&) {
                // No connection to the relay: counted as no response.
            }
            // After a failure, a fresh connection: the old one's state is unknown.
            if (answer.status != 200) connection.reset();
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(answer));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::vector<std::thread> clients_;
};

// What the clients got: how many of each status, the payments that failed, and how many
// replies were not the payment's own.
struct Tally {
    std::map<int, int> byStatus;
    std::vector<std::string> failed;  // answered 500
    int other = 0;                    // neither 200 nor 500
    int wrongReplies = 0;
};
Tally tally(const std::vector<Answer>& answers) {
    Tally t;
    for (const auto& answer : answers) {
        ++t.byStatus[answer.status];
        if (answer.status == 500) t.failed.push_back(answer.payment);
        if (answer.status != 200 && answer.status != 500) ++t.other;
        if (answer.status == 200 && answer.reply != answer.payment) ++t.wrongReplies;
    }
    return t;
}

struct SetAside {
    std::chrono::milliseconds backoff;
    std::string reason;
    bool operator==(const SetAside&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SetAside& s) {
    return out << s.backoff.count() << " ms: " << s.reason;
}

// The set-aside lines of port p, in order.
std::vector<SetAside> setAsides(const std::string& log, std::int64_t p) {
    const std::regex line(fmt::format("kestrune port {} set aside for ([0-9.]+) seconds: (.*)", p));
    std::vector<SetAside> found;
    for (const auto& message : logMessages(log)) {
        std::smatch match;
        if (std::regex_match(message, match, line)) {
            const auto ms = std::llround(std::stod(match[1]) * 1000);
            found.push_back({std::chrono::milliseconds(ms), match[2]});
        }
    }
    return found;
}
std::vector<std::chrono::milliseconds> backoffs(const std::vector<SetAside>& lines) {
    std::vector<std::chrono::milliseconds> s;
    for (const auto& line : lines) s.push_back(line.backoff);
    return s;
}
// The back-offs that the first n set-asides in a row log: the first back-off, doubling,
// at most 30 times the first (the binary's 1 s and 30 s); a set-aside at the cap logs
// nothing.
std::vector<std::chrono::milliseconds> firstBackoffs(std::size_t n,
                                                     std::chrono::milliseconds first = firstBackoff) {
    std::vector<std::chrono::milliseconds> all;
    for (const int times : {1, 2, 4, 8, 16, 30}) all.push_back(times * first);
    return {all.begin(), all.begin() + static_cast<long>(std::min(n, all.size()))};
}
const std::string anySetAside = " set aside for ";

// Nothing listens on one port of four: every payment is still served, by another worker,
// within its wait for a port.
void oneDeadPortOfFour(Fleet& fleet) {
    const std::size_t dead = 0;  // at the head of the pool: the first request meets it
    for (std::size_t i = 1; i < Fleet::size; ++i) fleet.start(i);
    auto& relay = fleet.startRelay();
    const auto began = Clock::now();
    const auto answers = Load(relay.httpPort(), 4, 200).answers();
    const auto took = Clock::now() - began;

    const auto t = tally(answers);
    EXPECT_EQ(t.byStatus, (std::map<int, int>{{200, 200}})) << relay.log();
    EXPECT_EQ(t.wrongReplies, 0);
    const auto log = relay.log();
    EXPECT_EQ(countLines(log, "failed to connect to kestrune"), 0) << log;
    // Set aside on the first request that met it, then again on each probe, which comes
    // no sooner than the back-off ends: n set-asides take at least 2^(n-1) - 1 first
    // back-offs, so a run shorter than one logs exactly one.
    const auto lines = setAsides(log, fleet.port(dead));
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_EQ(backoffs(lines), firstBackoffs(lines.size())) << log;
    EXPECT_LE(((1 << (lines.size() - 1)) - 1) * firstBackoff, took) << log;
    // A connect under way as the worker dies is reset; later ones are refused.
    for (const auto& line : lines) {
        EXPECT_TRUE(line.reason == "connection refused" || line.reason == "connection reset by peer")
            << line.reason;
    }
    EXPECT_EQ(countLines(log, anySetAside), static_cast<int>(lines.size())) << log;
}

// One worker of four dies under load and starts again three first back-offs later (1 s
// and 2 s back-offs have passed, as 3 s do for the binary): only an exchange under way on
// it when it died may fail, and the probe at the end of the back-off then in force finds
// it back.
void killedUnderLoadAndRestarted(Fleet& fleet) {
    const std::size_t victim = 1;
    for (std::size_t i = 0; i < Fleet::size; ++i) fleet.start(i);
    auto& relay = fleet.startRelay();
    const auto victimPort = fleet.port(victim);
    Load load(relay.httpPort(), 4, 1'000'000);
    ASSERT_TRUE(waitUntil([&] { return fleet.worker(victim).requests().size() >= 20; }, 10s));
    fleet.stop(victim);
    const auto died = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return !setAsides(relay.log(), victimPort).empty(); }, 10s))
        << relay.log();
    std::this_thread::sleep_until(died + 3 * firstBackoff);  // the worker's own downtime
    fleet.start(victim);
    const auto restarted = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return !fleet.worker(victim).requests().empty(); }, 35s))
        << relay.log();
    const auto reachedAfter = Clock::now() - restarted;
    EXPECT_TRUE(relay.waitForLog(fmt::format("kestrune port {} is back", victimPort)))
        << relay.log();
    auto t = tally(load.stop());

    const auto log = relay.log();
    // A port carries one exchange at a time: one at most was under way when it died.
    EXPECT_LE(t.byStatus[500], 1) << log;
    EXPECT_EQ(t.other, 0) << log;
    EXPECT_EQ(t.wrongReplies, 0);
    const auto lines = setAsides(log, victimPort);
    EXPECT_EQ(backoffs(lines), firstBackoffs(lines.size())) << log;
    // A connect under way as the worker dies is reset; later ones are refused.
    for (const auto& line : lines) {
        EXPECT_TRUE(line.reason == "connection refused" || line.reason == "connection reset by peer")
            << line.reason;
    }
    EXPECT_EQ(countLines(log, anySetAside), static_cast<int>(lines.size())) << log;
    EXPECT_EQ(countLines(log, " is back"), 1) << log;
    // The last set-aside was in force when it came back: the probe comes at its end.
    EXPECT_LE(reachedAfter, lines.back().backoff + 1500ms) << log;
}

// Nothing listens on any port: each request gets its 500 at once. The back-offs grow to
// their cap, after which only the requests' own failures are logged, and between requests
// the relay does nothing. With the binary's back-offs: how many end within the run is
// what the case counts.
void everyWorkerDown(Fleet& fleet) {
    constexpr std::chrono::milliseconds binarysFirst = 1s;
    auto& relay = fleet.startRelay(fleetLimits(binarysFirst));
    const int linesBefore = countLines(relay.log(), "");
    // The first request tries all four ports, each later one the port whose back-off ends
    // first: that it is still down changes nothing, so only a back-off that has ended and
    // is probed again grows, and is logged.
    constexpr int requests = 40;
    for (int i = 0; i < requests; ++i) {
        const auto sent = Clock::now();
        auto response = httpRequest(relay.httpPort(), "POST", "/", fmt::format("payment {}", i));
        const auto took = Clock::now() - sent;
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->status, 500) << i;
        EXPECT_LT(took, 1200ms) << i;
        // Only once every port has been tried.
        if (i == 0) {
            EXPECT_TRUE(waitForLines(relay, anySetAside, 4, 2s)) << relay.log();
        }
    }
    const auto log = relay.log();
    int setAsideLines = 0;
    for (std::size_t i = 0; i < Fleet::size; ++i) {
        const auto logged = backoffs(setAsides(log, fleet.port(i)));
        ASSERT_FALSE(logged.empty()) << log;
        // 1, 2, 4 ... s, one line a back-off that ended within the run, which is a few
        // seconds at most.
        EXPECT_EQ(logged, firstBackoffs(logged.size(), binarysFirst)) << log;
        EXPECT_LE(logged.size(), 3u) << log;
        setAsideLines += static_cast<int>(logged.size());
    }
    EXPECT_EQ(countLines(log, "failed to connect to kestrune"), requests) << log;
    EXPECT_EQ(countLines(log, "") - linesBefore, requests + setAsideLines) << log;

    // The relay's threads and this one, which sleeps.
    const auto pid = getpid();
    const auto cpuBefore = cpuTime(pid);
    // Half a second with nothing to do, measured: a relay that spun would burn most of it.
    constexpr auto idle = 500ms;
    std::this_thread::sleep_for(idle);
    EXPECT_LT(cpuTime(pid) - cpuBefore, idle / 5);
}

// A worker takes every payment and breaks its reply off with a reset: three of its
// payments fail, each once and nowhere else, then it is set aside, and when the back-off
// ends the next request probes it.
void breaksEveryReply(Fleet& fleet) {
    const std::size_t bad = 0;
    struct Arrivals {
        std::mutex mutex;
        std::vector<Clock::time_point> at;
        std::vector<Clock::time_point> get() {
            std::lock_guard lock(mutex);
            return at;
        }
    };
    auto arrivals = std::make_shared<Arrivals>();
    fleet.start(bad, [arrivals](WorkerCall& call) {
        call.readRecorded();
        {
            std::lock_guard lock(arrivals->mutex);
            arrivals->at.push_back(Clock::now());
        }
        const int fd = call.connectBack();
        sendAll(fd, "partial");
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    });
    for (std::size_t i = 1; i < Fleet::size; ++i) fleet.start(i);
    auto& relay = fleet.startRelay();
    const auto badPort = fleet.port(bad);
    Load load(relay.httpPort(), 4, 1'000'000);
    ASSERT_TRUE(waitUntil([&] { return !setAsides(relay.log(), badPort).empty(); }, 15s))
        << relay.log();
    EXPECT_EQ(arrivals->get().size(), 3u) << "payments it had taken when it was set aside";
    ASSERT_TRUE(waitUntil([&] { return arrivals->get().size() >= 4; }, 10s)) << relay.log();
    // The probe fails too: the port is set aside again, for longer than the run has left.
    ASSERT_TRUE(waitUntil([&] { return setAsides(relay.log(), badPort).size() >= 2; }, 10s))
        << relay.log();
    auto t = tally(load.stop());

    const auto log = relay.log();
    EXPECT_EQ(setAsides(log, badPort), (std::vector<SetAside>{
                                           {firstBackoff, "3 failed exchanges in a row"},
                                           {2 * firstBackoff, "failed again after it was set aside"},
                                       }))
        << log;
    EXPECT_EQ(countLines(log, anySetAside), 2) << log;
    // The third failure keeps the port for its drain (one reply wait), then the back-off.
    const auto at = arrivals->get();
    ASSERT_EQ(at.size(), 4u);
    EXPECT_GE(at[3] - at[2], replyWait + firstBackoff - 100ms);
    EXPECT_LE(at[3] - at[2], replyWait + firstBackoff + 1500ms);
    // Its payments, and only they, failed, none sent again: the shared check finds them
    // nowhere else.
    auto taken = fleet.worker(bad).requests();
    auto failed = t.failed;
    std::sort(taken.begin(), taken.end());
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, taken);
    EXPECT_EQ(t.other, 0) << log;
    EXPECT_EQ(t.wrongReplies, 0);
}


// With the kernel's table of listeners read between payments, as the binary runs.
std::string nothingListens(std::int64_t p) {
    return fmt::format("kestrune port {} set aside: nothing listens on it", p);
}
std::string listensAgain(std::int64_t p) {
    return fmt::format("kestrune port {} has a listener again: back in the pool", p);
}

// Nothing listens on one port of four: it is set aside before the first payment, never
// tried, and back, with no payment sent to find it, once a worker listens there.
void oneDeadPortOfFourIsNeverTried(Fleet& fleet) {
    const std::size_t dead = 0;  // at the head of the pool: the first request would meet it
    for (std::size_t i = 1; i < Fleet::size; ++i) fleet.start(i);
    auto& relay = fleet.startRelay(watchedLimits());
    const auto t = tally(Load(relay.httpPort(), 4, 200).answers());
    EXPECT_EQ(t.byStatus, (std::map<int, int>{{200, 200}})) << relay.log();
    EXPECT_EQ(t.wrongReplies, 0);
    auto log = relay.log();
    EXPECT_EQ(countLines(log, nothingListens(fleet.port(dead))), 1) << log;
    EXPECT_EQ(countLines(log, anySetAside), 0) << "a payment was sent to find it: " << log;
    EXPECT_EQ(countLines(log, "failed to connect to kestrune"), 0) << log;

    fleet.start(dead);
    ASSERT_TRUE(relay.waitForLog(listensAgain(fleet.port(dead)), 2s)) << relay.log();
    // Back at the head of the pool: the next payment goes to it.
    auto response = httpRequest(relay.httpPort(), "POST", "/", "after");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << relay.log();
    EXPECT_EQ(fleet.worker(dead).requests(), std::vector<std::string>{"after"}) << relay.log();
}

// Nothing listens on any port: each request is turned away at once with 503, as one that
// finds no free port is (nothing was sent: a balancer may try another host), no connect is
// tried, and the first worker to listen again serves the next payment.
void everyWorkerDownTurnsPaymentsAwayUnsent(Fleet& fleet) {
    auto& relay = fleet.startRelay(watchedLimits());
    for (int i = 0; i < 40; ++i) {
        const auto sent = Clock::now();
        auto response = httpRequest(relay.httpPort(), "POST", "/", fmt::format("payment {}", i));
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->status, 503) << i;
        EXPECT_EQ(response->body, "") << i;
        EXPECT_LT(Clock::now() - sent, 500ms) << i << ": it waited for a port";
    }
    auto log = relay.log();
    EXPECT_EQ(countLines(log, "failed to connect to kestrune"), 0) << log;
    // Answered at once, they are logged at most once every few seconds: one line for all.
    EXPECT_EQ(countLines(log, "resources are exhausted"), 1) << log;
    EXPECT_EQ(countLines(log, anySetAside), 0) << log;
    for (std::size_t i = 0; i < Fleet::size; ++i) {
        EXPECT_EQ(countLines(log, nothingListens(fleet.port(i))), 1) << log;
    }
    fleet.start(2);
    ASSERT_TRUE(relay.waitForLog(listensAgain(fleet.port(2)), 2s)) << relay.log();
    auto response = httpRequest(relay.httpPort(), "POST", "/", "after");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << relay.log();
    EXPECT_EQ(response->body, "after");
}

// One worker of four dies under load: set aside once the table shows it gone, with no more
// than the payment it held failing, and back within a read of the table once it listens
// again, with no back-off to wait out.
void killedUnderLoadIsBackOnceItListens(Fleet& fleet) {
    const std::size_t victim = 1;
    for (std::size_t i = 0; i < Fleet::size; ++i) fleet.start(i);
    auto& relay = fleet.startRelay(watchedLimits());
    const auto victimPort = fleet.port(victim);
    Load load(relay.httpPort(), 4, 1'000'000);
    ASSERT_TRUE(waitUntil([&] { return fleet.worker(victim).requests().size() >= 20; }, 10s));
    fleet.stop(victim);
    ASSERT_TRUE(relay.waitForLog(nothingListens(victimPort), 2s)) << relay.log();
    // Long past any back-off a refused connect may have started meanwhile.
    std::this_thread::sleep_for(3 * firstBackoff);
    fleet.start(victim);
    const auto restarted = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return !fleet.worker(victim).requests().empty(); }, 10s))
        << relay.log();
    const auto reachedAfter = Clock::now() - restarted;
    auto t = tally(load.stop());
    const auto log = relay.log();
    EXPECT_LE(t.byStatus[500], 1) << log;
    EXPECT_EQ(t.other, 0) << log;
    EXPECT_EQ(t.wrongReplies, 0);
    EXPECT_EQ(countLines(log, listensAgain(victimPort)), 1) << log;
    EXPECT_LT(reachedAfter, 1s) << log;
}

struct FailureCase {
    std::string name;
    void (*run)(Fleet&);
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class WorkerFailure : public testing::TestWithParam<FailureCase> {};

// Each case checks what its failure must come to; every case, that the payments its
// workers took reached one worker each.
TEST_P(WorkerFailure, NoPaymentReachesTwoWorkers) {
    Fleet fleet;
    GetParam().run(fleet);
    expectNoPaymentReachedTwoWorkers(fleet);
}

INSTANTIATE_TEST_SUITE_P(Relay, WorkerFailure,
                         testing::Values(FailureCase{"OneDeadPortOfFour", oneDeadPortOfFour},
                                         FailureCase{"KilledUnderLoadAndRestarted",
                                                     killedUnderLoadAndRestarted},
                                         FailureCase{"EveryWorkerDown", everyWorkerDown},
                                         FailureCase{"BreaksEveryReply", breaksEveryReply},
                                         FailureCase{"OneDeadPortOfFourIsNeverTried",
                                                     oneDeadPortOfFourIsNeverTried},
                                         FailureCase{"EveryWorkerDownTurnsPaymentsAwayUnsent",
                                                     everyWorkerDownTurnsPaymentsAwayUnsent},
                                         FailureCase{"KilledUnderLoadIsBackOnceItListens",
                                                     killedUnderLoadIsBackOnceItListens}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
