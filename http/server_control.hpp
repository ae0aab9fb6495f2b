#pragma once
// The server's life in one place: whether it is stopping, how many client connections
// and other pieces of work a stop waits for are still in flight, and the wake-up of a stop
// once none are.
// Shared by every event loop's thread; what a stop must close registers here.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "http/clock.hpp"

namespace relay::http {

class ServerControl {
public:
    // Counts one connection or piece of work while it lives.
    class InFlight {
    public:
        InFlight() = default;
        InFlight(InFlight&& other) noexcept
            : control_(std::exchange(other.control_, nullptr)), count_(other.count_) {}
        InFlight& operator=(InFlight&& other) noexcept;
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        ~InFlight() { end(); }

    private:
        friend class ServerControl;
        InFlight(ServerControl& control, std::atomic<std::size_t>& count);
        void end();
        ServerControl* control_ = nullptr;
        std::atomic<std::size_t>* count_ = nullptr;
    };

    ServerControl() = default;
    ServerControl(const ServerControl&) = delete;
    ServerControl& operator=(const ServerControl&) = delete;

    InFlight connectionOpened() { return InFlight(*this, connections_); }
    // Work that a stop waits for as for a connection, though it may outlive the request
    // that began it (what it is, the handler knows: to the server it is only under way).
    InFlight workStarted() { return InFlight(*this, work_); }
    std::size_t connections() const { return connections_.load(); }
    // Responses written, for the service manager's status line.
    void requestServed() { requestsServed_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t requestsServed() const { return requestsServed_.load(std::memory_order_relaxed); }
    std::size_t workInFlight() const { return work_.load(); }

    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // `action` runs once when the stop begins, on the thread that begins it (at once if it
    // has begun already), so it posts whatever it does to the loop that owns it.
    void onStop(std::function<void()> action);
    // From any thread; only the first call acts.
    void beginStop();

    // Waits until nothing is in flight, or until `until`: true if nothing is. For one
    // waiter at a time, on a single-threaded executor.
    boost::asio::awaitable<bool> settled(Clock::time_point until);

private:
    void ended(std::atomic<std::size_t>& count);

    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> work_{0};
    std::atomic<std::uint64_t> requestsServed_{0};
    std::mutex mutex_;
    std::vector<std::function<void()>> stopActions_;
    // The wait of settled(), shared with the wake-ups posted to it.
    std::shared_ptr<boost::asio::steady_timer> settledWait_;
};

}  // namespace relay::http
