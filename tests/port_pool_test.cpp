#include "relay/port_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace relay {
namespace {

using Verdict = WorkerHealth::Verdict;
using Port = Verdict::Port;
using O = Outcome;

// One exchange's end in a worker's life. Before it, the port is drawn as the pool would
// draw it: at the end of its back-off (the probe), or, with `early`, a moment after it was
// set aside, every port being aside.
struct HealthStep {
    Outcome outcome;
    std::string line;  // the log line it makes; empty: none
    Port port = Port::queued;
    std::chrono::milliseconds asideFor{};  // while set aside: how long from now
    std::string reason = {};
    bool early = false;
};
struct HealthCase {
    std::string name;
    std::vector<HealthStep> steps;
};
void PrintTo(const HealthCase& c, std::ostream* out) { *out << c.name; }

class WorkerHealthPolicy : public testing::TestWithParam<HealthCase> {};

// The policy alone, on simulated time: no pool, no timer, no sleep.
TEST_P(WorkerHealthPolicy, SetsAsideBacksOffProbesAndLogsOnlyChanges) {
    constexpr std::int64_t port = 901;
    WorkerHealth health;
    auto now = WorkerHealth::TimePoint{} + 1h;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto& step = GetParam().steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        if (const auto until = health.asideUntil()) {
            if (step.early) {
                now += 100ms;
                ASSERT_FALSE(health.dueBy(now));
                health.takenEarly();
            } else {
                ASSERT_FALSE(health.dueBy(*until - 1ns));
                now = *until;
                ASSERT_TRUE(health.dueBy(now));
                health.returned();
            }
        }
        const auto verdict = health.settle(step.outcome, now);
        EXPECT_EQ(verdict.port, step.port);
        if (step.port != Port::queued) {
            EXPECT_EQ(verdict.until - now, step.asideFor);
            EXPECT_EQ(health.asideUntil(), verdict.until);
        } else {
            EXPECT_EQ(health.asideUntil(), std::nullopt);
        }
        EXPECT_EQ(healthLine(port, verdict, step.outcome, step.reason), step.line);
    }
}

const std::string refused = "connection refused";
const std::string replyPortTaken = "reply port 902 is in use by another process";
HealthStep aside(Outcome outcome, std::chrono::milliseconds asideFor, std::string line,
                 std::string reason = {}) {
    return {outcome, std::move(line), Port::setAside, asideFor, std::move(reason)};
}
HealthStep refusedAside(std::chrono::milliseconds asideFor, bool logged = true) {
    return aside(
        O::connectFailed, asideFor,
        logged ? fmt::format("kestrune port 901 set aside for {} seconds: connection refused",
                             std::chrono::duration_cast<std::chrono::seconds>(asideFor).count())
               : "",
        refused);
}
HealthStep earlyAgain(Outcome outcome, std::chrono::milliseconds asideFor) {
    return {outcome, "", Port::asideAsBefore, asideFor, refused, true};
}
const HealthStep failed{O::failedAfterConnect, ""};
const HealthStep replied{O::reply, ""};
const HealthStep nothingTold{O::none, ""};
const HealthStep back{O::reply, "kestrune port 901 is back"};
const std::string threeInARow =
    "kestrune port 901 set aside for 1 seconds: 3 failed exchanges in a row";

INSTANTIATE_TEST_SUITE_P(
    PortPool, WorkerHealthPolicy,
    testing::Values(
        // Each failed probe doubles the back-off up to 30 s; once there, nothing new is logged.
        HealthCase{"BackoffDoublesToItsCapAndIsLoggedUntilThere",
                   {refusedAside(1s), refusedAside(2s), refusedAside(4s), refusedAside(8s),
                    refusedAside(16s), refusedAside(30s), refusedAside(30s, false),
                    refusedAside(30s, false), back, refusedAside(1s)}},
        HealthCase{"ThreeFailuresInARow",
                   {failed, failed, aside(O::failedAfterConnect, 1s, threeInARow)}},
        HealthCase{"AReplyBetweenStartsTheCountOver", {failed, failed, replied, failed, failed}},
        HealthCase{"NothingToldBetweenKeepsTheCount",
                   {failed, failed, nothingTold, aside(O::failedAfterConnect, 1s, threeInARow)}},
        HealthCase{"AFailedProbeIsSetAsideAtOnceForTwiceAsLong",
                   {refusedAside(1s), aside(O::failedAfterConnect, 2s,
                                            "kestrune port 901 set aside for 2 seconds: failed "
                                            "again after it was set aside")}},
        HealthCase{"AnAnsweredProbeIsBackAndClearsTheRecord",
                   {failed, failed, aside(O::failedAfterConnect, 1s, threeInARow), back, failed,
                    failed, aside(O::failedAfterConnect, 1s, threeInARow)}},
        HealthCase{"NothingToldOnAProbeLeavesItOnProbation",
                   {refusedAside(1s), nothingTold,
                    aside(O::failedAfterConnect, 2s,
                          "kestrune port 901 set aside for 2 seconds: failed again after it was "
                          "set aside")}},
        HealthCase{"AConnectFailedWithoutAReason",
                   {aside(O::connectFailed, 1s,
                          "kestrune port 901 set aside for 1 seconds: connect failed")}},
        // Tried early, every port being aside: a failure tells nothing new, and neither the
        // back-off nor the log changes; the probe at its end is the next set-aside in a row.
        HealthCase{"AnEarlyTryThatFailsLeavesTheBackoffWhereItWas",
                   {refusedAside(1s), earlyAgain(O::connectFailed, 900ms),
                    earlyAgain(O::failedAfterConnect, 800ms), earlyAgain(O::none, 700ms),
                    earlyAgain(O::unusableHere, 600ms), refusedAside(2s)}},
        HealthCase{"AnEarlyTryThatIsAnsweredBringsItBack",
                   {refusedAside(1s),
                    {O::reply, "kestrune port 901 is back", Port::queued, {}, {}, true},
                    refusedAside(1s)}},
        // The host's own set-asides (a reply port another socket holds) have a back-off of
        // their own, and leave the worker's record as it was: neither on probation nor
        // cleared.
        HealthCase{
            "UnusableHereWithItsReason",
            {aside(O::unusableHere, 1s,
                   "kestrune port 901 set aside for 1 seconds: " + replyPortTaken, replyPortTaken),
             aside(O::unusableHere, 2s,
                   "kestrune port 901 set aside for 2 seconds: " + replyPortTaken, replyPortTaken),
             back}},
        HealthCase{"UnusableHereWithoutAReason",
                   {aside(O::unusableHere, 1s,
                          "kestrune port 901 set aside for 1 seconds: this host cannot use it")}},
        HealthCase{"UnusableHereKeepsTheWorkersFailureCount",
                   {failed, failed,
                    aside(O::unusableHere, 1s,
                          "kestrune port 901 set aside for 1 seconds: this host cannot use it"),
                    aside(O::failedAfterConnect, 1s, threeInARow)}},
        HealthCase{"UnusableHereDoesNotPutTheWorkerOnProbation",
                   {aside(O::unusableHere, 1s,
                          "kestrune port 901 set aside for 1 seconds: this host cannot use it"),
                    failed, failed}},
        HealthCase{"UnusableHereKeepsTheWorkersBackoff",
                   {refusedAside(1s),
                    aside(O::unusableHere, 1s,
                          "kestrune port 901 set aside for 1 seconds: this host cannot use it"),
                    refusedAside(2s)}}),
    [](const testing::TestParamInfo<HealthCase>& info) { return info.param.name; });

// The pool's clock: the steady clock, plus what a test has moved it on by, so that a
// back-off of seconds ends at once while the pool's timers still run.
class TestClock {
public:
    WorkerHealth::TimePoint now() const { return std::chrono::steady_clock::now() + ahead_.load(); }
    void advance(std::chrono::steady_clock::duration by) { ahead_ = ahead_.load() + by; }
    std::function<WorkerHealth::TimePoint()> source() {
        return [this] { return now(); };
    }

private:
    std::atomic<std::chrono::steady_clock::duration> ahead_{};
};

// Runs `body` as a coroutine on a fresh single-threaded loop until it finishes.
template <typename Body>
void runCoroutine(Body body) {
    asio::io_context io(1);
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

TEST(PortPool, HandsOutPortsInQueueOrder) {
    PortPool pool({901, 903, 905});
    std::vector<std::int64_t> used;
    runCoroutine([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
            auto lease = co_await pool.take(1s);
            EXPECT_TRUE(lease);
            used.push_back(lease.port());
        }
    });
    EXPECT_EQ(used, (std::vector<std::int64_t>{901, 903, 905, 901}));
    EXPECT_EQ(pool.snapshot(), (std::vector<std::int64_t>{903, 905, 901}));
}

TEST(PortPool, EmptyPoolWaitsForTheBoundThenTakesNothing) {
    PortPool pool({901});
    runCoroutine([&]() -> asio::awaitable<void> {
        auto held = co_await pool.take(1s);
        const auto start = std::chrono::steady_clock::now();
        auto none = co_await pool.take(100ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(none);
        EXPECT_GE(waited, 100ms);
        EXPECT_LT(waited, 2s);
        auto immediate = co_await pool.take(0s);
        EXPECT_FALSE(immediate);
    });
    // The lease ended with the coroutine: the port is back, once.
    EXPECT_EQ(pool.snapshot(), (std::vector<std::int64_t>{901}));
}

TEST(PortPool, ReturnedPortGoesToTheLongestWaiter) {
    PortPool pool({901});
    asio::io_context io(1);
    std::vector<int> order;
    auto lease = std::make_shared<PortLease>();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { *lease = co_await pool.take(1s); },
                   asio::detached);
    io.run_one();  // the first taker holds the port
    for (int waiter = 1; waiter <= 3; ++waiter) {
        asio::co_spawn(
            io,
            [&, waiter]() -> asio::awaitable<void> {
                auto mine = co_await pool.take(5s);
                EXPECT_TRUE(mine);
                order.push_back(waiter);
                // Hold it briefly, then pass it on when the lease ends.
                asio::steady_timer pause(io, 10ms);
                co_await pause.async_wait(asio::use_awaitable);
            },
            asio::detached);
    }
    asio::steady_timer release(io, 50ms);
    release.async_wait([&](auto) { lease->release(); });
    io.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(pool.snapshot(), (std::vector<std::int64_t>{901}));
}

TEST(PortPool, AbandonedWaiterNeverSwallowsAPort) {
    PortPool pool({901});
    std::optional<PortLease> held;
    {
        asio::io_context io(1);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { held = co_await pool.take(1s); },
                       asio::detached);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await pool.take(60s); },
                       asio::detached);
        io.poll();
        ASSERT_TRUE(held && *held);
    }  // the loop is destroyed with the second taker still waiting
    held.reset();
    EXPECT_EQ(pool.snapshot(), (std::vector<std::int64_t>{901}));
}

// Many takers on several threads with bounds that run out just as ports come back:
// no port may be handed to two takers at once or lost.
TEST(PortPool, StressAcrossThreadsKeepsEveryPortExactlyOnce) {
    const std::vector<std::int64_t> ports{1, 2, 3};
    PortPool pool(ports);
    std::array<std::atomic<int>, 4> holders{};
    std::atomic<int> doubleHandOuts{0}, taken{0}, timedOut{0};

    constexpr int loopsCount = 4, takersPerLoop = 40, roundsPerTaker = 60;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int l = 0; l < loopsCount; ++l) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        for (int t = 0; t < takersPerLoop; ++t) {
            asio::co_spawn(
                *loops.back(),
                [&, seed = l * 1000 + t]() -> asio::awaitable<void> {
                    std::minstd_rand random(seed);
                    auto& io = *loops[seed / 1000];
                    for (int round = 0; round < roundsPerTaker; ++round) {
                        auto lease = co_await pool.take(std::chrono::microseconds(random() % 3000));
                        if (!lease) {
                            ++timedOut;
                            continue;
                        }
                        ++taken;
                        if (holders[lease.port()].fetch_add(1) != 0) ++doubleHandOuts;
                        asio::steady_timer hold(io, std::chrono::microseconds(random() % 500));
                        co_await hold.async_wait(asio::use_awaitable);
                        holders[lease.port()].fetch_sub(1);
                    }
                },
                asio::detached);
        }
    }
    std::vector<std::jthread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
    threads.clear();

    EXPECT_EQ(doubleHandOuts.load(), 0);
    EXPECT_EQ(taken + timedOut, loopsCount * takersPerLoop * roundsPerTaker);
    EXPECT_GT(taken.load(), 0);
    EXPECT_GT(timedOut.load(), 0);
    auto left = pool.snapshot();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, ports);
}

// The pool's log lines while it lives.
class LogLines {
public:
    LogLines() {
        observeLog([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() { observeLog(nullptr); }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Ends a lease on `port`, taken out of the queue wherever it stands, with `outcome`.
void exchangeOn(PortPool& pool, std::int64_t port, Outcome outcome, std::string reason = {}) {
    auto lease = pool.withdraw(port);
    ASSERT_TRUE(lease) << port << " is not free";
    lease.setOutcome(outcome, std::move(reason));
}

// A worker that could not be reached is passed over until its back-off ends; then the
// next request draws it first, and its reply brings it back.
TEST(PortPool, SetAsidePortIsPassedOverThenProbedFirst) {
    LogLines log;
    TestClock clock;
    PortPool pool({901, 903}, clock.source());
    exchangeOn(pool, 901, Outcome::connectFailed, "connection refused");
    EXPECT_EQ(pool.setAside(), (std::vector<std::int64_t>{901}));
    EXPECT_EQ(pool.snapshot(), (std::vector<std::int64_t>{903}));
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "kestrune port 901 set aside for 1 seconds: connection refused"}));
    std::chrono::steady_clock::duration waited{};
    runCoroutine([&]() -> asio::awaitable<void> {
        auto other = co_await pool.take(5s);
        EXPECT_EQ(other.port(), 903);
        // Nothing is free: the wait ends when the back-off does, not at its bound.
        clock.advance(1s - 100ms);
        const auto start = std::chrono::steady_clock::now();
        auto probe = co_await pool.take(5s);
        waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(probe.port(), 901);
        probe.setOutcome(Outcome::reply);
    });
    // What was left of the back-off on the pool's clock: neither at once, nor the bound, nor
    // the back-off on the timer's clock.
    EXPECT_GE(waited, 20ms);
    EXPECT_LT(waited, 900ms);
    EXPECT_TRUE(pool.setAside().empty());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"kestrune port 901 is back"}));
}

// The probe goes first: a port back from its back-off is drawn before the ports that
// waited in the queue all along, so that a worker back from an outage is known at once.
TEST(PortPool, APortBackFromItsBackoffIsDrawnBeforeTheFreeOnes) {
    TestClock clock;
    PortPool pool({901, 903, 905}, clock.source());
    exchangeOn(pool, 901, Outcome::connectFailed, "connection refused");
    std::vector<std::int64_t> drawn;
    runCoroutine([&]() -> asio::awaitable<void> {
        drawn.push_back((co_await pool.take(1s)).port());
        clock.advance(1s);
        drawn.push_back((co_await pool.take(1s)).port());
    });
    EXPECT_EQ(drawn, (std::vector<std::int64_t>{903, 901}));
}

// What the gauges and the readiness check read: a port whose back-off has ended counts as
// free at once, before any request has come to take it back.
TEST(PortPool, CountsAPortWhoseBackoffHasEndedAsFree) {
    LogLines log;
    TestClock clock;
    PortPool pool({901, 903}, clock.source());
    exchangeOn(pool, 901, Outcome::connectFailed, "connection refused");
    auto counts = pool.counts();
    EXPECT_EQ(counts.free, 1u);
    EXPECT_EQ(counts.setAside, 1u);
    EXPECT_EQ(counts.leased, 0u);
    clock.advance(1s);
    counts = pool.counts();
    EXPECT_EQ(counts.free, 2u);
    EXPECT_EQ(counts.setAside, 0u);
    EXPECT_EQ(pool.setAside(), (std::vector<std::int64_t>{901}))
        << "counted without taking it back";
}

TEST(PortPool, BackoffDoublesToItsCap) {
    std::vector<long> seconds;
    std::chrono::steady_clock::duration backoff{};
    for (int i = 0; i < 8; ++i) {
        backoff = WorkerHealth::nextBackoff(backoff);
        seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
    }
    EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

// With every port set aside, each request still gets one try at once, at the port whose
// back-off ends first; that it is still down tells nothing new, so neither the back-off
// nor the log changes. Once the back-off has ended, a failed probe doubles it.
TEST(PortPool, EveryPortSetAsideGivesEachRequestOneTryAndLogsOnlyChanges) {
    LogLines log;
    TestClock clock;
    PortPool pool({901}, clock.source());
    exchangeOn(pool, 901, Outcome::connectFailed, "connection refused");
    runCoroutine([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto lease = co_await pool.take(5s, TakeMode::first);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
            EXPECT_TRUE(lease);
            lease.setOutcome(Outcome::connectFailed, "connection refused");
            lease.release();
            // A request that has had its try gets nothing, and does not wait for it.
            EXPECT_FALSE(co_await pool.take(5s, TakeMode::retry));
        }
    });
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "kestrune port 901 set aside for 1 seconds: connection refused"}));
    // Its back-off ends where it did, a second after the first failure; the probe after
    // it is the next set-aside in a row.
    clock.advance(1100ms);
    runCoroutine([&]() -> asio::awaitable<void> {
        auto probe = co_await pool.take(5s, TakeMode::first);
        EXPECT_TRUE(probe);
        probe.setOutcome(Outcome::connectFailed, "connection refused");
    });
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "kestrune port 901 set aside for 2 seconds: connection refused"}));
    // A reply starts it over.
    runCoroutine([&]() -> asio::awaitable<void> {
        auto probe = co_await pool.take(5s);
        probe.setOutcome(Outcome::reply);
        probe.release();
        auto next = co_await pool.take(5s);
        next.setOutcome(Outcome::connectFailed, "connection refused");
    });
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "kestrune port 901 is back",
                              "kestrune port 901 set aside for 1 seconds: connection refused"}));
}

// What a request waiting for a port got, and how long it waited, while `held` failed
// (its worker refusing the connect) a moment after the request began to wait.
struct Waiter {
    std::optional<std::int64_t> port;
    std::chrono::steady_clock::duration waited{};
};
Waiter waitWhileAPortFails(asio::io_context& io, PortPool& pool, PortLease& held) {
    Waiter waiter;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto start = std::chrono::steady_clock::now();
            auto lease = co_await pool.take(5s);
            waiter.waited = std::chrono::steady_clock::now() - start;
            if (lease) waiter.port = lease.port();
        },
        asio::detached);
    asio::steady_timer fail(io, 20ms);
    fail.async_wait([&](auto) {
        held.setOutcome(Outcome::connectFailed, "connection refused");
        held.release();
    });
    io.run();
    return waiter;
}

// Requests already waiting when the last port goes aside wait for nothing: each gets its
// one try at once, as a request arriving then would.
TEST(PortPool, WaitersLookAgainWhenTheLastPortGoesAside) {
    PortPool pool({901, 903});
    exchangeOn(pool, 901, Outcome::connectFailed, "connection refused");
    asio::io_context io(1);
    auto last = std::make_shared<PortLease>();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { *last = co_await pool.take(5s); },
                   asio::detached);
    io.run_one();
    ASSERT_EQ(last->port(), 903);
    const auto waiter = waitWhileAPortFails(io, pool, *last);
    EXPECT_EQ(waiter.port, std::optional<std::int64_t>(901));  // its back-off ends first
    EXPECT_LT(waiter.waited, 700ms);  // not at 901's back-off, a second after its failure
}

// An early try that fails puts its port back aside until the time it had, which may have
// come while it was out: a request that began to wait meanwhile, with no port set aside to
// arm its timer for, must look again at once rather than at its bound.
TEST(PortPool, AFailedEarlyTryWakesAWaiterWhoseTurnHasCome) {
    TestClock clock;
    PortPool pool({901, 903}, clock.source());
    exchangeOn(pool, 901, Outcome::connectFailed, "connection refused");  // back at +1 s
    clock.advance(500ms);
    exchangeOn(pool, 903, Outcome::connectFailed, "connection refused");  // back at +1.5 s
    asio::io_context io(1);
    auto early = std::make_shared<PortLease>();
    auto other = std::make_shared<PortLease>();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Every port aside: the one back first, at once.
            *early = co_await pool.take(5s);
            clock.advance(1100ms);  // past both back-offs
            *other = co_await pool.take(5s);
        },
        asio::detached);
    io.run_one();
    ASSERT_EQ(early->port(), 901);
    ASSERT_EQ(other->port(), 903);
    const auto waiter = waitWhileAPortFails(io, pool, *early);
    EXPECT_EQ(waiter.port, std::optional<std::int64_t>(901));
    EXPECT_LT(waiter.waited, 1s);  // not at its bound
}

// Waiters on another thread reach their bound just as the last port goes aside and the
// pool wakes them to look again: a waiter that has left by then must be woken harmlessly,
// through the executor it had (this ran into a freed executor, and crashed, once).
TEST(PortPool, WaitersLeavingAsTheLastPortGoesAsideAreWokenHarmlessly) {
    PortPool pool({1});
    asio::io_context waiters(1);
    auto work = asio::make_work_guard(waiters);
    std::thread thread([&] { waiters.run(); });
    for (int round = 0; round < 200; ++round) {
        auto lease = pool.withdraw(1);
        ASSERT_TRUE(lease) << "the port was lost in round " << round;
        constexpr int count = 50;
        std::atomic<int> done{0};
        const auto at = std::chrono::steady_clock::now() + 300us;
        for (int k = 0; k < count; ++k) {
            asio::co_spawn(
                waiters,
                [&, k]() -> asio::awaitable<void> {
                    const auto bound = at + std::chrono::microseconds(k * 5) -
                                       std::chrono::steady_clock::now();
                    co_await pool.take(bound, TakeMode::retry);
                    ++done;
                },
                asio::detached);
        }
        while (std::chrono::steady_clock::now() < at + 100us) std::this_thread::yield();
        lease.setOutcome(Outcome::connectFailed, "connection refused");
        lease.release();
        for (int spin = 0; done < count && spin < 100000; ++spin) std::this_thread::yield();
        ASSERT_EQ(done, count);
        // Brought back by a probe, for the next round.
        runCoroutine([&]() -> asio::awaitable<void> {
            auto probe = co_await pool.take(0s, TakeMode::first);
            EXPECT_TRUE(probe);
            probe.setOutcome(Outcome::reply);
        });
    }
    work.reset();
    thread.join();
}

struct OutcomesCase {
    std::string name;
    std::vector<Outcome> outcomes;
    std::string setAsideLine;  // empty: not set aside
};
void PrintTo(const OutcomesCase& c, std::ostream* out) { *out << c.name; }

class WorkerRecord : public testing::TestWithParam<OutcomesCase> {};

// Any worker fails now and then; one whose exchanges fail three times in a row is set
// aside, and one that fails again on its probe at once.
TEST_P(WorkerRecord, SetsAPortAsideOnlyWhenItKeepsFailing) {
    const auto& c = GetParam();
    LogLines log;
    TestClock clock;
    PortPool pool({901, 903}, clock.source());
    for (const auto outcome : c.outcomes) {
        if (!pool.setAside().empty()) {
            // Its probe: drawn once its back-off has ended.
            runCoroutine([&]() -> asio::awaitable<void> {
                auto other = co_await pool.take(5s);
                clock.advance(WorkerHealth::longestBackoff);
                auto probe = co_await pool.take(5s);
                EXPECT_EQ(probe.port(), 901);
                probe.setOutcome(outcome);
            });
        } else {
            exchangeOn(pool, 901, outcome);
        }
    }
    const auto lines = log.take();
    if (c.setAsideLine.empty()) {
        EXPECT_TRUE(pool.setAside().empty());
    } else {
        EXPECT_EQ(pool.setAside(), (std::vector<std::int64_t>{901}));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.setAsideLine);
    }
}

INSTANTIATE_TEST_SUITE_P(
    PortPool, WorkerRecord,
    testing::Values(
        OutcomesCase{"ThreeFailuresInARow",
                     {O::failedAfterConnect, O::failedAfterConnect, O::failedAfterConnect},
                     "kestrune port 901 set aside for 1 seconds: 3 failed exchanges in a row"},
        OutcomesCase{"AReplyBetween",
                     {O::failedAfterConnect, O::failedAfterConnect, O::reply,
                      O::failedAfterConnect, O::failedAfterConnect},
                     ""},
        // A reply port taken says nothing of the worker, for or against it.
        OutcomesCase{"NothingToldBetween",
                     {O::failedAfterConnect, O::failedAfterConnect, O::none,
                      O::failedAfterConnect},
                     "kestrune port 901 set aside for 1 seconds: 3 failed exchanges in a row"},
        OutcomesCase{"FailedProbe",
                     {O::connectFailed, O::failedAfterConnect},
                     "kestrune port 901 set aside for 2 seconds: failed again after it was set aside"},
        OutcomesCase{"ProbeAnswered", {O::connectFailed, O::reply}, ""},
        // A port this host cannot use (its reply port taken) is set aside all the same...
        OutcomesCase{"UnusableHere",
                     {O::unusableHere},
                     "kestrune port 901 set aside for 1 seconds: this host cannot use it"},
        // ...and its worker's record is left as it was: neither on probation nor cleared.
        OutcomesCase{"UnusableHereTellsNothingOfTheWorker",
                     {O::failedAfterConnect, O::failedAfterConnect, O::unusableHere,
                      O::failedAfterConnect},
                     "kestrune port 901 set aside for 1 seconds: 3 failed exchanges in a row"}),
    [](const testing::TestParamInfo<OutcomesCase>& info) { return info.param.name; });


// What the kernel's table of listening sockets tells the pool between payments, on the
// pool's clock and without a socket: a listener table as a list of ports goes in, the
// ports set aside and back come out.
class ListenerTable : public testing::Test {
protected:
    using Ports = std::vector<std::int64_t>;
    void listening(std::vector<std::uint16_t> ports) { pool.observeListeners(ports); }
    std::optional<std::int64_t> drawn(TakeMode mode = TakeMode::first) {
        std::optional<std::int64_t> port;
        runCoroutine([&]() -> asio::awaitable<void> {
            auto lease = co_await pool.take(0s, mode);
            if (lease) port = lease.port();
            lease.setOutcome(Outcome::reply);
        });
        return port;
    }

    LogLines log;
    TestClock clock;
    PortPool pool{{901, 903, 905}, clock.source()};
};

TEST_F(ListenerTable, SetsAsideAFreePortNothingListensOnUntilSomethingDoes) {
    listening({903, 905});
    EXPECT_EQ(pool.setAside(), Ports{901});
    EXPECT_EQ(pool.snapshot(), (Ports{903, 905}));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"kestrune port 901 set aside: nothing listens on it"}));
    // Counted aside at once, and however long it stays so: no back-off brings it back.
    clock.advance(1h);
    EXPECT_EQ(pool.counts().setAside, 1u);
    EXPECT_EQ(pool.counts().free, 2u);
    listening({903, 905});
    EXPECT_TRUE(log.take().empty()) << "said once, not at every read";
    EXPECT_EQ(drawn(), 903);
    EXPECT_EQ(drawn(), 905);
    // Something listens again: back at the head, with no payment sent to find it.
    listening({901, 903, 905});
    EXPECT_TRUE(pool.setAside().empty());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"kestrune port 901 has a listener again: back in the pool"}));
    EXPECT_EQ(drawn(), 901);
}

// A port an exchange or a drain holds may still be answered: whatever listens there, it is
// never handed out before its holder gives it back. Given back while nothing listens, it
// waits aside for a listener rather than go to the queue or to a back-off.
TEST_F(ListenerTable, NeverHandsOutAHeldPortAndSetsItAsideWhenItComesBack) {
    auto held = pool.withdraw(901);
    ASSERT_TRUE(held);
    listening({903, 905});
    listening({901, 903, 905});
    listening({903, 905});
    EXPECT_TRUE(pool.setAside().empty());
    EXPECT_EQ(pool.snapshot(), (Ports{903, 905}));
    EXPECT_EQ(pool.counts().leasedWithoutListener, 1u);
    EXPECT_TRUE(log.take().empty());
    held.setOutcome(Outcome::failedAfterConnect);
    held.release();
    EXPECT_EQ(pool.setAside(), Ports{901});
    EXPECT_EQ(pool.counts().leasedWithoutListener, 0u);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"kestrune port 901 set aside: nothing listens on it"}));
    listening({901, 903, 905});
    EXPECT_EQ(pool.snapshot(), (Ports{901, 903, 905}));
}

// A port kept back for an earlier process's payment is kept back wherever it stands, set
// aside for want of a listener too, and a listener that appears then does not free it.
TEST_F(ListenerTable, AWithdrawnPortIsHeldEvenWhenNothingListensOnIt) {
    listening({903, 905});
    auto held = pool.withdraw(901);
    ASSERT_TRUE(held);
    EXPECT_TRUE(pool.setAside().empty());
    listening({901, 903, 905});
    EXPECT_EQ(pool.snapshot(), (Ports{903, 905}));
    held.release();
    EXPECT_EQ(pool.snapshot(), (Ports{903, 905, 901}));
}

// A reply shows a worker where the last read saw none (it started since): the port goes
// back to the queue as after any reply.
TEST_F(ListenerTable, AReplySinceTheLastReadOutweighsIt) {
    auto held = pool.withdraw(901);
    listening({903, 905});
    held.setOutcome(Outcome::reply);
    held.release();
    EXPECT_TRUE(pool.setAside().empty());
    EXPECT_EQ(pool.snapshot(), (Ports{903, 905, 901}));
}

// A port set aside for its worker's failures while a worker listens keeps its back-off:
// that something listens proves nothing of a worker that breaks its replies.
TEST_F(ListenerTable, LeavesTheBackoffOfAPortWhoseWorkerListens) {
    exchangeOn(pool, 901, Outcome::connectFailed, "connection refused");
    log.take();
    listening({901, 903, 905});
    EXPECT_EQ(pool.setAside(), Ports{901});
    clock.advance(1s);
    EXPECT_EQ(pool.counts().free, 3u) << "its back-off has ended";
    clock.advance(-1s);
    // Nothing listens there after all: aside until something does, past its back-off.
    listening({903, 905});
    clock.advance(2s);
    EXPECT_EQ(pool.counts().setAside, 1u) << "past its back-off";
    EXPECT_EQ(log.take(), (std::vector<std::string>{"kestrune port 901 set aside: nothing listens on it"}));
    // And back as soon as it does, before its back-off would have ended: the next payment
    // is its probe.
    exchangeOn(pool, 903, Outcome::connectFailed, "connection refused");
    listening({901, 905});
    EXPECT_EQ(pool.setAside(), Ports{903});
    EXPECT_EQ(drawn(), 901);
}

// With every port aside and nothing listening on any, a request takes nothing at once and
// is told why: no worker could take it, and nothing was sent.
TEST_F(ListenerTable, EveryPortAsideWithoutAListenerTakesNothingAtOnce) {
    exchangeOn(pool, 905, Outcome::connectFailed, "connection refused");
    listening({905});
    runCoroutine([&]() -> asio::awaitable<void> {
        // The one that listens is still tried early, as before.
        auto early = co_await pool.take(5s);
        EXPECT_EQ(early.port(), 905);
        early.setOutcome(Outcome::connectFailed, "connection refused");
        early.release();
        listening({});
        const auto start = std::chrono::steady_clock::now();
        auto none = co_await pool.take(5s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        EXPECT_FALSE(none);
        EXPECT_TRUE(none.noWorkerListens());
        // Nor is one that merely waited out its bound told so.
        EXPECT_FALSE((co_await pool.take(0s, TakeMode::retry)).noWorkerListens());
    });
}

// A request does not wait for ports held for workers that are gone: each can only come
// back to be set aside. It waits, as before, for one whose worker still listens.
TEST_F(ListenerTable, ARequestDoesNotWaitForAPortWhoseWorkerIsGone) {
    auto held = pool.withdraw(901);
    listening({});
    runCoroutine([&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        auto none = co_await pool.take(5s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        EXPECT_TRUE(none.noWorkerListens());
        listening({901});
        auto waited = co_await pool.take(50ms);
        EXPECT_FALSE(waited);
        EXPECT_FALSE(waited.noWorkerListens()) << "its worker listens: the wait was worth it";
    });
}

// A request waiting for the one busy port gives up at once when that port comes back to
// find nothing listening: it would wait for nothing.
TEST_F(ListenerTable, AWaiterGivesUpWhenTheLastPortComesBackWithoutAListener) {
    PortPool one({901});
    auto held = one.withdraw(901);
    one.observeListeners(std::vector<std::uint16_t>{});
    asio::io_context io(1);
    std::optional<bool> told;
    std::chrono::steady_clock::duration waited{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto start = std::chrono::steady_clock::now();
            auto lease = co_await one.take(5s);
            waited = std::chrono::steady_clock::now() - start;
            told = !lease && lease.noWorkerListens();
        },
        asio::detached);
    asio::steady_timer end(io, 20ms);
    end.async_wait([&](auto) { held.release(); });
    io.run();
    EXPECT_EQ(told, true);
    EXPECT_LT(waited, 1s);
}

// A table that can no longer be read: the ports it kept aside come back, and the payments
// alone tell of their workers again.
TEST_F(ListenerTable, ForgottenWhenItCanNoLongerBeRead) {
    listening({});
    EXPECT_EQ(pool.setAside().size(), 3u);
    pool.forgetListeners();
    EXPECT_TRUE(pool.setAside().empty());
    EXPECT_EQ(pool.counts().free, 3u);
    auto held = pool.withdraw(901);
    held.setOutcome(Outcome::failedAfterConnect);
    held.release();
    EXPECT_TRUE(pool.setAside().empty());
}

}  // namespace
}  // namespace relay
