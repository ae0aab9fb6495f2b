#include "relay/port_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace relay {

PortLease& PortLease::operator=(PortLease&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::exchange(other.pool_, nullptr);
        port_ = other.port_;
    }
    return *this;
}

void PortLease::release() {
    if (auto* pool = std::exchange(pool_, nullptr)) pool->giveBack(port_);
}

PortPool::PortPool(const std::vector<std::int64_t>& ports)
    : capacity_(ports.size()), free_(ports.begin(), ports.end()) {}

std::vector<std::int64_t> PortPool::snapshot() const {
    std::lock_guard lock(mutex_);
    return {free_.begin(), free_.end()};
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

asio::awaitable<PortLease> PortPool::take(std::chrono::steady_clock::duration bound) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            const auto port = free_.front();
            free_.pop_front();
            co_return PortLease(*this, port);
        }
        if (bound <= std::chrono::steady_clock::duration::zero()) co_return PortLease();
        waiter = std::make_shared<Waiter>();
        waiter->timer.emplace(executor, bound);
        waiters_.push_back(waiter);
    }
    WaitGuard guard{*this, waiter};
    boost::system::error_code ec;
    // Ends when the bound runs out or when giveBack cancels the timer; either way the
    // outcome is decided under the lock, so a port handed over just as the bound ran
    // out is still taken, never dropped.
    co_await waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (auto port = guard.settle()) co_return PortLease(*this, *port);
    co_return PortLease();
}

PortLease PortPool::withdraw(std::int64_t port) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(free_.begin(), free_.end(), port);
    if (found == free_.end()) return PortLease();
    free_.erase(found);
    return PortLease(*this, port);
}

void PortPool::giveBack(std::int64_t port) {
    std::shared_ptr<Waiter> served;
    {
        std::lock_guard lock(mutex_);
        while (!waiters_.empty() && !served) {
            auto waiter = std::move(waiters_.front());
            waiters_.pop_front();
            if (waiter->gone) {
                if (goneWaiters_ > 0) --goneWaiters_;
            } else {
                waiter->port = port;
                served = std::move(waiter);
            }
        }
        if (!served) free_.push_back(port);
    }
    if (served) {
        // The timer belongs to the waiter's executor: wake it from there, never from
        // this thread.
        auto executor = served->timer->get_executor();
        asio::post(executor, [served = std::move(served)] { served->timer->cancel(); });
    }
}

}  // namespace relay
