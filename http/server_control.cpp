/*
 * Counts work in flight through movable tokens and wakes a stopping server's waiter when a count
 * falls to zero. A token's end leads to ended(), which cancels the timer that settled() sleeps on.
 * beginStop() comes before settled(), since ended() wakes no one until the stop has begun.
 */
#include "http/server_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace relay::http {

ServerControl::InFlight::InFlight(ServerControl& control, std::atomic<std::size_t>& count)
    : control_(&control), count_(&count) {
    ++count;
}

ServerControl::InFlight& ServerControl::InFlight::operator=(InFlight&& other) noexcept {
    if (this != &other) {
        end();
        control_ = std::exchange(other.control_, nullptr);
        count_ = other.count_;
    }
    return *this;
}

void ServerControl::InFlight::end() {
    // Emptying the token first makes a second end(), or the destructor of a moved-from token,
    // count nothing down.
    if (auto* control = std::exchange(control_, nullptr)) control->ended(*count_);
}

void ServerControl::ended(std::atomic<std::size_t>& count) {
    // Only a stop waits for the counts: until then this costs no lock.
    if (--count != 0 || !stopping_.load()) return;
    std::lock_guard lock(mutex_);
    if (!settledWait_) return;
    // A timer is not thread-safe, so its own executor cancels it; the captured pointer keeps it
    // alive should settled() return first.
    asio::post(settledWait_->get_executor(), [wait = settledWait_] { wait->cancel(); });
}

void ServerControl::onStop(std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the mutex beginStop() holds, so an action is either queued before the swap
        // or run here.
        if (!stopping()) {
            stopActions_.push_back(std::move(action));
            return;
        }
    }
    action();
}

void ServerControl::beginStop() {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lock(mutex_);
        if (stopping()) return;
        stopping_ = true;
        actions.swap(stopActions_);
    }
    // Run unlocked, so an action may itself call onStop().
    for (auto& action : actions) action();
}

asio::awaitable<bool> ServerControl::settled(Clock::time_point until) {
    auto wait = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        settledWait_ = wait;
    }
    struct Forget {
        ServerControl& control;
        ~Forget() {
            std::lock_guard lock(control.mutex_);
            control.settledWait_.reset();
        }
    } forget{*this};
    // A count that reaches zero after the check below posts a cancel of the wait, which
    // this single-threaded executor runs only once the wait has begun.
    while (connections() > 0 || workInFlight() > 0) {
        if (Clock::now() >= until) co_return false;
        wait->expires_at(until);
        // A cancel arrives as an error code, not an exception; with 0 connections but 2 pieces of
        // work left, the loop waits again.
        co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
}

}  // namespace relay::http
