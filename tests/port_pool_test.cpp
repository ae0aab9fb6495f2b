#include "relay/port_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace relay {
namespace {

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
        auto none = co_await pool.take(200ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(none);
        EXPECT_GE(waited, 200ms);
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

}  // namespace
}  // namespace relay
