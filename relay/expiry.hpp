#pragma once
// One bound for a run of socket operations, one after another on one executor: when it
// passes, the operation in flight is cancelled, and every later one ends at once.
//
// One timer serves the whole run. Racing each operation against a timer of its own
// would cost a timer and a cancelled wait per read; most reads complete at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace relay {

class Expiry {
public:
    Expiry(const boost::asio::any_io_executor& executor,
           std::chrono::steady_clock::time_point at)
        : state_(std::make_shared<State>()), timer_(executor, at) {
        if (at <= std::chrono::steady_clock::now()) {
            state_->passed = true;
            return;
        }
        // The wait holds the state, not this object: it may complete after the run has
        // ended and this object is gone, and then finds no operation to cancel.
        timer_.async_wait([state = state_](const boost::system::error_code& ec) {
            if (ec) return;  // the run ended first
            state->passed = true;
            state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }
    Expiry(const Expiry&) = delete;
    Expiry& operator=(const Expiry&) = delete;

    bool passed() const { return state_->passed; }

    // Binds the next operation of the run to this bound. Check passed() first: a bound
    // that has passed cancels nothing started after it. Call settle() once it completes.
    template <typename Token>
    auto bind(Token token) {
        return boost::asio::bind_cancellation_slot(state_->signal.slot(), std::move(token));
    }

    // Forgets the operation that has just completed, so that the bound passing later
    // cannot reach into a socket that may be gone by then.
    void settle() { state_->signal.slot().clear(); }

    // The outcome of a bound operation: cut short by this bound, it timed out.
    boost::system::error_code outcome(const boost::system::error_code& ec) const {
        if (ec == boost::asio::error::operation_aborted && passed()) {
            return boost::asio::error::timed_out;
        }
        return ec;
    }

private:
    struct State {
        boost::asio::cancellation_signal signal;
        bool passed = false;
    };
    std::shared_ptr<State> state_;
    boost::asio::steady_timer timer_;
};

}  // namespace relay
