/*
 * The constructor fixes the set of loops, which next() indexes by a shared counter and run()
 * drives until stop().
 */
#include "net/event_loops.hpp"

#include <exception>
#include <thread>

#include "base/log.hpp"

namespace asio = boost::asio;

namespace relay::net {

EventLoops::EventLoops(unsigned count) {
    if (count == 0) count = 1;
    for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));
        // Without its guard a loop's run() would return as soon as it had no work.
        guards_.emplace_back(loops_.back()->get_executor());
    }
}

asio::io_context& EventLoops::next() {
    // Three loops give 0, 1, 2, 0; the constructor's minimum of one avoids a modulo by zero.
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

namespace {

void runOrDie(asio::io_context& loop) {
    try {
        loop.run();
    } catch (const std::exception& e) {
        fatalf("event loop failed: {}", e.what());
    } catch (...) {
        logFatal("event loop failed");
    }
}

}  // namespace

void EventLoops::run() {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([loop = loops_[i].get()] { runOrDie(*loop); });
    }
    // Once this returns, the jthread destructors join the other threads.
    runOrDie(*loops_.front());
}

void EventLoops::stop() {
    for (auto& loop : loops_) loop->stop();
}

}  // namespace relay::net
