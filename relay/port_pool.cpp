#include "relay/port_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/log.hpp"

namespace asio = boost::asio;

namespace relay {

PortLease& PortLease::operator=(PortLease&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::exchange(other.pool_, nullptr);
        port_ = other.port_;
        outcome_ = other.outcome_;
        reason_ = std::move(other.reason_);
        noLiveWorker_ = other.noLiveWorker_;
    }
    return *this;
}

void PortLease::release() {
    if (auto* pool = std::exchange(pool_, nullptr)) pool->giveBack(port_, outcome_, reason_);
}

PortPool::PortPool(const std::vector<std::int64_t>& ports, std::function<TimePoint()> now,
                   WorkerHealth::Backoffs backoffs)
    : capacity_(ports.size()),
      ports_(ports),
      now_(std::move(now)),
      free_(ports.begin(), ports.end()) {
    for (const auto port : ports) health_.emplace(port, WorkerHealth(backoffs));
}

std::vector<std::int64_t> PortPool::snapshot() const {
    std::lock_guard lock(mutex_);
    return {free_.begin(), free_.end()};
}

std::vector<std::int64_t> PortPool::setAside() const {
    std::lock_guard lock(mutex_);
    return aside_;
}

PortPool::Counts PortPool::counts() const {
    std::lock_guard lock(mutex_);
    Counts counts;
    counts.free = free_.size();
    // A port whose back-off has ended goes back only when a request next looks for one:
    // until then it is as good as free, and counted so, or a balancer that sends nothing
    // to a relay with every port set aside would never see it come back. One that nothing
    // listens on is not, whatever its back-off: no payment would reach a worker there.
    const auto now = now_();
    for (const auto port : aside_) {
        if (!health_.at(port).dueBy(now)) {
            ++counts.setAside;
        } else {
            ++counts.free;
        }
    }
    counts.leased = capacity_ - counts.free - counts.setAside;
    // A port that nothing listens on is set aside whenever it is not held.
    for (const auto& [port, health] : health_) {
        if (health.withoutListener() && !health.awaitsListener()) ++counts.leasedWithoutListener;
    }
    counts.leasedWithoutListener = std::min(counts.leasedWithoutListener, counts.leased);
    counts.waiters = waiters_.size() - std::min(goneWaiters_, waiters_.size());
    return counts;
}

void PortPool::wake(std::shared_ptr<Waiter> waiter) {
    if (!waiter) return;
    // The timer belongs to the waiter's executor: wake it from there, never from this
    // thread. The executor is set once, before the waiter is queued, and never changed,
    // so reading it here needs no lock. A waiter woken to look again may have left by
    // then; its timer is dropped on that same executor.
    auto executor = waiter->executor;
    asio::post(executor, [waiter = std::move(waiter)] {
        if (waiter->timer) waiter->timer->cancel();
    });
}

std::optional<std::int64_t> PortPool::takeEarlyProbeLocked() {
    // A port that nothing listens on is no probe: its payment could only fail.
    auto earliest = aside_.end();
    for (auto it = aside_.begin(); it != aside_.end(); ++it) {
        const auto& health = health_.at(*it);
        if (health.awaitsListener()) continue;
        if (earliest == aside_.end() || health.asideUntil() < health_.at(*earliest).asideUntil()) {
            earliest = it;
        }
    }
    if (earliest == aside_.end()) return std::nullopt;
    const auto port = *earliest;
    aside_.erase(earliest);
    health_.at(port).takenEarly();
    return port;
}

std::shared_ptr<PortPool::Waiter> PortPool::handOutLocked(std::int64_t port, bool atHead) {
    while (!waiters_.empty()) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        if (waiter->gone) {
            if (goneWaiters_ > 0) --goneWaiters_;
            continue;
        }
        waiter->port = port;
        return waiter;
    }
    if (atHead) {
        free_.push_front(port);
    } else {
        free_.push_back(port);
    }
    return nullptr;
}

void PortPool::bringBackLocked(std::int64_t port, std::vector<std::shared_ptr<Waiter>>& woken) {
    std::erase(aside_, port);
    health_.at(port).returned();
    // The next request to draw a port is the probe.
    if (auto waiter = handOutLocked(port, true)) woken.push_back(std::move(waiter));
}

void PortPool::returnDueLocked(TimePoint now, std::vector<std::shared_ptr<Waiter>>& woken) {
    if (aside_.empty()) return;
    for (auto it = aside_.begin(); it != aside_.end();) {
        auto& health = health_[*it];
        if (!health.dueBy(now)) {
            ++it;
            continue;
        }
        const auto port = *it;
        health.returned();
        it = aside_.erase(it);
        // The next request to draw a port is the probe.
        if (auto waiter = handOutLocked(port, true)) woken.push_back(std::move(waiter));
    }
}

std::optional<PortPool::TimePoint> PortPool::earliestReturnLocked() const {
    std::optional<TimePoint> earliest;
    for (const auto port : aside_) {
        const auto& health = health_.at(port);
        if (health.awaitsListener()) continue;  // back by the table, not by time
        const auto until = health.asideUntil();
        if (until && (!earliest || *until < *earliest)) earliest = until;
    }
    return earliest;
}

void PortPool::armLocked(Waiter& waiter, TimePoint now, TimePoint deadline) const {
    // Timed from the pool's clock rather than set at a point of the timer's: the two are
    // one in service, and a test's clock may run ahead of the timer's.
    waiter.timer->expires_after(std::min(deadline, earliestReturnLocked().value_or(deadline)) -
                                now);
}

// Settles a waiter however its coroutine ends, including when the coroutine is
// destroyed while suspended: a port already handed to it must go back, and a
// waiter not yet served must never be handed one.
struct PortPool::WaitGuard {
    PortPool& pool;
    std::shared_ptr<Waiter> waiter;
    bool settled = false;

    std::optional<std::int64_t> settle() {
        std::lock_guard lock(pool.mutex_);
        return settleLocked();
    }

    std::optional<std::int64_t> settleLocked() {
        settled = true;
        if (waiter->port) return waiter->port;
        waiter->gone = true;
        waiter->timer.reset();
        // Departed waiters are skipped by giveBack; sweep them out only once they are
        // the majority, so that a crowd timing out together costs linear time in all.
        if (++pool.goneWaiters_ > 64 && pool.goneWaiters_ * 2 > pool.waiters_.size()) {
            std::erase_if(pool.waiters_, [](const auto& w) { return w->gone; });
            pool.goneWaiters_ = 0;
        }
        return std::nullopt;
    }

    ~WaitGuard() {
        if (settled) return;
        if (auto port = settle()) pool.giveBack(*port);
    }
};

asio::awaitable<PortLease> PortPool::take(std::chrono::steady_clock::duration bound,
                                         TakeMode mode) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Waiter>> woken;
    struct Wake {
        std::vector<std::shared_ptr<Waiter>>& waiters;
        ~Wake() {
            for (auto& waiter : waiters) PortPool::wake(std::move(waiter));
            waiters.clear();
        }
    };
    std::shared_ptr<Waiter> waiter;
    TimePoint deadline;
    {
        Wake wakeAfterUnlock{woken};
        std::lock_guard lock(mutex_);
        if (!aside_.empty()) returnDueLocked(now_(), woken);
        if (!free_.empty()) {
            const auto port = free_.front();
            free_.pop_front();
            co_return PortLease(*this, port);
        }
        if (noLiveWorkerLocked()) {
            // The ports still held are their dead workers' drains and exchanges: none
            // would come back to serve this request.
            co_return mode == TakeMode::first ? PortLease::noLiveWorker() : PortLease();
        }
        if (allSetAsideLocked()) {
            // Every worker is set aside: waiting would only end in a 503, so the first try
            // goes at once to the one whose back-off ends first.
            if (mode == TakeMode::retry) co_return PortLease();
            if (const auto early = takeEarlyProbeLocked()) co_return PortLease(*this, *early);
            co_return PortLease::noLiveWorker();
        }
        if (bound <= std::chrono::steady_clock::duration::zero()) co_return PortLease();
        const auto now = now_();
        deadline = now + bound;
        waiter = std::make_shared<Waiter>();
        waiter->executor = executor;
        // A port set aside may come back before the bound: look again then.
        waiter->timer.emplace(executor);
        armLocked(*waiter, now, deadline);
        waiters_.push_back(waiter);
    }
    WaitGuard guard{*this, waiter};
    std::optional<std::int64_t> port;
    bool noneListens = false;
    for (;;) {
        boost::system::error_code ec;
        // Ends when the timer runs out or when giveBack cancels it; either way the outcome
        // is decided under the lock, so a port handed over just as the bound ran out is
        // still taken, never dropped.
        co_await waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        Wake wakeAfterUnlock{woken};
        std::lock_guard lock(mutex_);
        const auto now = now_();
        if (!waiter->port) returnDueLocked(now, woken);
        if (waiter->port || now >= deadline) {
            port = guard.settleLocked();
            break;
        }
        if (noLiveWorkerLocked()) {
            guard.settleLocked();
            noneListens = mode == TakeMode::first;
            break;
        }
        if (allSetAsideLocked()) {
            // Every port went aside while this request waited: as for one that finds them so.
            guard.settleLocked();
            if (mode == TakeMode::first) {
                port = takeEarlyProbeLocked();
                if (!port) noneListens = true;
            }
            break;
        }
        armLocked(*waiter, now, deadline);
    }
    if (port) co_return PortLease(*this, *port);
    if (noneListens) co_return PortLease::noLiveWorker();
    co_return PortLease();
}

PortLease PortPool::withdraw(std::int64_t port) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(free_.begin(), free_.end(), port);
    if (found != free_.end()) {
        free_.erase(found);
        return PortLease(*this, port);
    }
    // Set aside (nothing listening on it, say) is no reason to let it go unheld: an
    // earlier payment may still be answered there once its worker listens again.
    const auto aside = std::find(aside_.begin(), aside_.end(), port);
    if (aside == aside_.end()) return PortLease();
    aside_.erase(aside);
    health_.at(port).returned();
    return PortLease(*this, port);
}

void PortPool::giveBack(std::int64_t port, Outcome outcome, const std::string& reason) {
    std::shared_ptr<Waiter> served;
    std::vector<std::shared_ptr<Waiter>> toLookAgain;
    WorkerHealth::Verdict verdict;
    bool awaitsListener = false;
    {
        std::lock_guard lock(mutex_);
        auto& health = health_[port];
        const bool wasWithoutListener = health.withoutListener();
        verdict = health.settle(outcome, now_());
        // A reply has shown a worker there since.
        if (wasWithoutListener && !health.withoutListener()) --withoutListener_;
        // Nothing listened there at the last read of the table, and no reply has shown a
        // worker since: the port waits aside for a listener rather than draw a payment
        // that could only fail, or wait out a back-off with nothing to probe.
        awaitsListener = health.withoutListener() && health.awaitListener();
        if (health.awaitsListener()) {
            if (verdict.port == WorkerHealth::Verdict::Port::queued) {
                verdict.port = WorkerHealth::Verdict::Port::setAside;
            }
        }
        switch (verdict.port) {
            case WorkerHealth::Verdict::Port::queued:
                served = handOutLocked(port, false);
                break;
            case WorkerHealth::Verdict::Port::setAside:
                aside_.push_back(port);
                break;
            case WorkerHealth::Verdict::Port::asideAsBefore: {
                // Its time may have come meanwhile, and the longest waiter armed its timer
                // without this port: it looks again.
                aside_.push_back(port);
                const auto first = std::find_if(waiters_.begin(), waiters_.end(),
                                                [](const auto& w) { return !w->gone; });
                if (first != waiters_.end()) toLookAgain.push_back(*first);
                break;
            }
        }
        wakeWaitersIfNothingToWaitForLocked(toLookAgain);
    }
    if (verdict.change != WorkerHealth::Verdict::Change::none) {
        logLine(healthLine(port, verdict, outcome, reason));
    }
    if (awaitsListener) logLine(listenerLine(port, false));
    wake(std::move(served));
    for (auto& waiter : toLookAgain) wake(std::move(waiter));
}

void PortPool::wakeWaitersIfNothingToWaitForLocked(
    std::vector<std::shared_ptr<Waiter>>& toLookAgain) {
    // Requests waiting for a port now wait for nothing: they look again, and each tries
    // one port at once or gives up.
    if (!allSetAsideLocked() && !noLiveWorkerLocked()) return;
    for (auto& waiter : waiters_) {
        if (!waiter->gone) toLookAgain.push_back(waiter);
    }
}

void PortPool::heardLocked(std::int64_t port, bool listens) {
    auto& health = health_.at(port);
    if (health.withoutListener() == !listens) return;
    health.heard(listens);
    if (listens) {
        --withoutListener_;
    } else {
        ++withoutListener_;
    }
}

void PortPool::observeListeners(std::span<const std::uint16_t> listening) {
    std::vector<std::shared_ptr<Waiter>> woken;
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        for (const auto port : ports_) {
            const bool listens =
                port >= 0 && port <= 65535 &&
                std::binary_search(listening.begin(), listening.end(),
                                   static_cast<std::uint16_t>(port));
            auto& health = health_.at(port);
            heardLocked(port, listens);
            const auto queued = std::find(free_.begin(), free_.end(), port);
            const bool aside = std::find(aside_.begin(), aside_.end(), port) != aside_.end();
            if (listens) {
                if (!health.awaitsListener()) continue;
                // Only a port set aside waits for a listener, never one an exchange holds.
                bringBackLocked(port, woken);
                lines.push_back(listenerLine(port, true));
                continue;
            }
            if (queued != free_.end()) {
                free_.erase(queued);
                aside_.push_back(port);
            } else if (!aside) {
                continue;  // held: what becomes of it is decided when it is given back
            }
            if (health.awaitListener()) lines.push_back(listenerLine(port, false));
        }
        wakeWaitersIfNothingToWaitForLocked(woken);
    }
    for (const auto& line : lines) logLine(line);
    for (auto& waiter : woken) wake(std::move(waiter));
}

void PortPool::forgetListeners() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        for (const auto port : ports_) {
            heardLocked(port, true);
            if (health_.at(port).awaitsListener()) bringBackLocked(port, woken);
        }
    }
    for (auto& waiter : woken) wake(std::move(waiter));
}

}  // namespace relay
