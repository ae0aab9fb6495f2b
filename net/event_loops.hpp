#pragma once
// The threads the server runs on: one single-threaded io_context per thread, connections
// dealt out in turn, so that everything one connection does runs on one thread without
// locks.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace relay::net {

class EventLoops {
public:
    explicit EventLoops(unsigned count);
    boost::asio::io_context& next();
    boost::asio::io_context& first() { return *loops_.front(); }
    template <typename F>
    void forEach(F f) {
        for (auto& loop : loops_) f(*loop);
    }
    // Runs every loop, the first on the calling thread; returns when all are stopped.
    // A loop that fails ends the process with a log line: a process whose loops have
    // stopped would still hold its listening socket, alive but deaf.
    void run();
    void stop();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<WorkGuard> guards_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace relay::net
