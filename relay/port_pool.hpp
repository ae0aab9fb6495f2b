#pragma once
// The pool of free worker ports, shared by the requests of every event-loop thread: a
// queue of free ports, the requests waiting for one, and the ports set aside, under one
// lock, with each port's worker record (WorkerHealth) deciding where a port goes when its
// exchange ends.
// Invariant: each configured port is either queued here exactly once, set aside here
// exactly once, or held by exactly one PortLease.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/worker_health.hpp"

namespace relay {

class PortPool;

// A port taken from the pool; it goes back to the tail of the pool when the lease ends,
// or is set aside if its outcome says so.
class PortLease {
public:
    PortLease() = default;
    PortLease(PortPool& pool, std::int64_t port) : pool_(&pool), port_(port) {}
    PortLease(PortLease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)),
          port_(other.port_),
          outcome_(other.outcome_),
          reason_(std::move(other.reason_)),
          noLiveWorker_(other.noLiveWorker_) {}
    PortLease& operator=(PortLease&& other) noexcept;
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;
    ~PortLease() { release(); }

    // No port, because no worker could take the payment: every port is set aside, and
    // nothing listens on any of those a request could try.
    static PortLease noLiveWorker() {
        PortLease none;
        none.noLiveWorker_ = true;
        return none;
    }

    explicit operator bool() const { return pool_ != nullptr; }
    // Without a port: known before anything was sent that no worker can take it.
    bool noWorkerListens() const { return noLiveWorker_; }
    std::int64_t port() const { return port_; }
    // Recorded when the lease ends; `reason` says why a connect failed.
    void setOutcome(Outcome outcome, std::string reason = {}) {
        outcome_ = outcome;
        reason_ = std::move(reason);
    }
    void release();

private:
    PortPool* pool_ = nullptr;
    std::int64_t port_ = 0;
    Outcome outcome_ = Outcome::none;
    std::string reason_;
    bool noLiveWorker_ = false;
};

// Whether a request that could not reach one worker may have another's port.
enum class TakeMode {
    // A request's first try: when every port is set aside it takes, at once, the one whose
    // back-off ends first, so that a fleet restarting together comes back at once; none of
    // those that nothing listens on. When nothing listens on any port, it takes nothing at
    // once, without waiting for those still held (PortLease::noLiveWorker).
    first,
    // After a failed connect: when every port is set aside, nothing (the request has had
    // its probe).
    retry,
};

class PortPool {
public:
    using TimePoint = WorkerHealth::TimePoint;
    // The capacity is the number of ports; the first port is at the head. Back-offs run
    // on `now` (tests drive it), for `backoffs`; waits for a port are timed from it.
    explicit PortPool(const std::vector<std::int64_t>& ports,
                      std::function<TimePoint()> now = std::chrono::steady_clock::now,
                      WorkerHealth::Backoffs backoffs = {});
    PortPool(const PortPool&) = delete;
    PortPool& operator=(const PortPool&) = delete;

    // Takes the head port, waiting up to `bound` for one to come back. Waiters are
    // served first come, first served; one whose bound runs out takes nothing.
    // The calling coroutine's executor must not run handlers concurrently (a
    // single-threaded io_context or a strand).
    boost::asio::awaitable<PortLease> take(std::chrono::steady_clock::duration bound,
                                           TakeMode mode = TakeMode::first);

    // Takes `port` itself out of the queue, wherever it stands, or out of those set aside;
    // no lease if it is held. For start-up, to keep back a port that may still receive an
    // old reply.
    PortLease withdraw(std::int64_t port);

    // Records `outcome` for `port`, then appends the port at the tail or hands it straight
    // to the longest waiter, unless the outcome sets it aside. Never waits.
    void giveBack(std::int64_t port, Outcome outcome = Outcome::none,
                  const std::string& reason = {});

    // What the kernel's table of listening sockets shows now: the ports that something
    // listens on, sorted. A free port that nothing listens on is set aside until something
    // does; one set aside so comes back (to the head of the queue, as a probe) once
    // something does. A port an exchange or a drain holds is left where it is, whatever
    // listens there: its worker may still answer. Never waits.
    void observeListeners(std::span<const std::uint16_t> listening);
    // The table can no longer be read: what it showed is forgotten, and the ports set
    // aside for it come back, judged by their payments alone as before.
    void forgetListeners();

    std::size_t capacity() const { return capacity_; }
    // Ports queued now, head first; for tests and diagnostics.
    std::vector<std::int64_t> snapshot() const;
    // Ports set aside now.
    std::vector<std::int64_t> setAside() const;
    // Where the ports stand, read at one instant: the three add up to the capacity. A
    // port whose back-off has ended counts as free; one that nothing listens on, as set
    // aside, whatever its back-off.
    struct Counts {
        std::size_t free = 0;
        std::size_t leased = 0;  // taken by a request or a drain
        std::size_t setAside = 0;
        std::size_t waiters = 0;  // requests waiting for a port
        // Of the leased ones, those that nothing listened on at the last read of the table.
        std::size_t leasedWithoutListener = 0;
    };
    Counts counts() const;

private:
    struct Waiter {
        // Present while the waiter may still be woken; dropped when it leaves, so that
        // a departed waiter still queued holds nothing of its executor.
        std::optional<boost::asio::steady_timer> timer;
        // The timer's: set before the waiter is queued and never changed, so that any
        // thread may read it.
        boost::asio::any_io_executor executor;
        std::optional<std::int64_t> port;  // set by giveBack under the pool's lock
        bool gone = false;                 // timed out or abandoned; never served
    };
    struct WaitGuard;

    // Under the lock: queues `port`, or hands it to the longest waiter, returned to be woken.
    std::shared_ptr<Waiter> handOutLocked(std::int64_t port, bool atHead);
    // Under the lock: takes `port` out of those set aside and queues it at the head.
    void bringBackLocked(std::int64_t port, std::vector<std::shared_ptr<Waiter>>& woken);
    // Under the lock: queues at the head every port whose back-off has ended.
    void returnDueLocked(TimePoint now, std::vector<std::shared_ptr<Waiter>>& woken);
    std::optional<TimePoint> earliestReturnLocked() const;
    // Arms `waiter`'s timer for the bound `deadline`, or sooner when a port set aside may
    // come back before it.
    void armLocked(Waiter& waiter, TimePoint now, TimePoint deadline) const;
    bool allSetAsideLocked() const { return capacity_ > 0 && aside_.size() == capacity_; }
    // Under the lock: nothing listened on any port at the last read of the table, and no
    // reply has shown a worker since; a port held then can only come back to be set aside.
    bool noLiveWorkerLocked() const { return capacity_ > 0 && withoutListener_ == capacity_; }
    // Under the lock, with every port set aside: the one whose back-off ends first, taken
    // for a probe before its time; none while nothing listens on any.
    std::optional<std::int64_t> takeEarlyProbeLocked();
    // Under the lock, once every port is set aside or without a live worker: the waiters,
    // to look again, for there is nothing to wait for.
    void wakeWaitersIfNothingToWaitForLocked(std::vector<std::shared_ptr<Waiter>>& toLookAgain);
    // Under the lock: records what the table shows of `port`.
    void heardLocked(std::int64_t port, bool listens);
    static void wake(std::shared_ptr<Waiter> waiter);

    std::size_t capacity_;
    std::vector<std::int64_t> ports_;  // as configured, for the order of the log's lines
    std::function<TimePoint()> now_;
    mutable std::mutex mutex_;
    std::deque<std::int64_t> free_;
    std::vector<std::int64_t> aside_;
    std::unordered_map<std::int64_t, WorkerHealth> health_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::size_t withoutListener_ = 0;  // ports whose health says withoutListener()
    std::size_t goneWaiters_ = 0;  // departed waiters still queued in waiters_
};

}  // namespace relay
