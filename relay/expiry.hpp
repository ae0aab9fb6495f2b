#pragma once
// One bound for a run of socket operations, one after another on one executor: when it
// passes, the operation in flight is cancelled, and every later one ends at once.
//
// One timer serves the whole run. Racing each operation against a timer of its own
// would cost a timer and a cancelled wait per read; most reads complete at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <tuple>
#include <utility>

#include "base/errors.hpp"
#include "relay/durations.hpp"

namespace relay {

class Expiry {
    // What an operation gives: a tuple of its error and its other results.
    template <typename Operation>
    using ResultsOf = typename decltype(std::declval<Operation>()(
        boost::asio::as_tuple(boost::asio::use_awaitable)))::value_type;

public:
    Expiry(const boost::asio::any_io_executor& executor, Clock::time_point at)
        : state_(std::make_shared<State>()), timer_(executor, at) {
        if (at <= Clock::now()) {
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

    // Runs `operation` (an Asio operation made with boost::asio::deferred) within this
    // bound. Its results come as a tuple whose first element, the error, is
    // Error::boundPassed when the bound cut it short or had passed before it could start;
    // the operation's own errors, a kernel's timed_out among them, pass through as they
    // are. The check is made here, not by each caller: the bound cancels once, so an
    // operation started after that would have no bound at all. Await it at once: it
    // borrows this Expiry.
    template <typename Operation>
    boost::asio::awaitable<ResultsOf<Operation>> within(Operation operation) {
        ResultsOf<Operation> results{};
        if (passed()) {
            std::get<0>(results) = Error::boundPassed;
            co_return results;
        }
        auto slot = state_->signal.slot();
        results = co_await std::move(operation)(boost::asio::bind_cancellation_slot(
            slot, boost::asio::as_tuple(boost::asio::use_awaitable)));
        // Forgets the operation, so that the bound passing later cannot reach into a
        // socket that may be gone by then.
        slot.clear();
        if (std::get<0>(results) == boost::asio::error::operation_aborted && passed()) {
            std::get<0>(results) = Error::boundPassed;
        }
        co_return results;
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
