#pragma once
// The pool of free worker ports, shared by the requests of every event-loop thread.
// Invariant: each configured port is either queued here exactly once or held by
// exactly one PortLease.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace relay {

class PortPool;

// A port taken from the pool; it goes back to the tail of the pool when the lease ends.
class PortLease {
public:
    PortLease() = default;
    PortLease(PortPool& pool, std::int64_t port) : pool_(&pool), port_(port) {}
    PortLease(PortLease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), port_(other.port_) {}
    PortLease& operator=(PortLease&& other) noexcept;
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;
    ~PortLease() { release(); }

    explicit operator bool() const { return pool_ != nullptr; }
    std::int64_t port() const { return port_; }
    void release();

private:
    PortPool* pool_ = nullptr;
    std::int64_t port_ = 0;
};

class PortPool {
public:
    // The capacity is the number of ports; the first port is at the head.
    explicit PortPool(const std::vector<std::int64_t>& ports);
    PortPool(const PortPool&) = delete;
    PortPool& operator=(const PortPool&) = delete;

    // Takes the head port, waiting up to `bound` for one to come back. Waiters are
    // served first come, first served; one whose bound runs out takes nothing.
    // The calling coroutine's executor must not run handlers concurrently (a
    // single-threaded io_context or a strand).
    boost::asio::awaitable<PortLease> take(std::chrono::steady_clock::duration bound);

    // Takes `port` itself out of the queue, wherever it stands; no lease if it is not
    // there. For start-up, to keep back a port that may still receive an old reply.
    PortLease withdraw(std::int64_t port);

    // Appends `port` at the tail, or hands it straight to the longest waiter. Never waits.
    void giveBack(std::int64_t port);

    std::size_t capacity() const { return capacity_; }
    // Ports queued now, head first; for tests and diagnostics.
    std::vector<std::int64_t> snapshot() const;

private:
    struct Waiter {
        // Present while the waiter may still be woken; dropped when it leaves, so that
        // a departed waiter still queued holds nothing of its executor.
        std::optional<boost::asio::steady_timer> timer;
        std::optional<std::int64_t> port;  // set by giveBack under the pool's lock
        bool gone = false;                 // timed out or abandoned; never served
    };
    struct WaitGuard;

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<std::int64_t> free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::size_t goneWaiters_ = 0;  // departed waiters still queued in waiters_
};

}  // namespace relay
