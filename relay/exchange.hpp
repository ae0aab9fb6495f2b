#pragma once
// One exchange on a port the pool has lent: from opening the reply listener to giving
// the port back once its worker can hold nothing more of it. The handler that started it
// is answered as soon as the outcome is known, through a one-shot channel, before any
// drain of a late reply.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/memory_budget.hpp"
#include "http/handler.hpp"
#include "relay/durations.hpp"
#include "relay/late_reply_sink.hpp"
#include "relay/outcome.hpp"
#include "relay/port_pool.hpp"
#include "relay/relay_settings.hpp"

namespace relay {

// What the exchange tells the handler: how it ended and, for a reply, the reply.
struct Report {
    Ending ending = Ending::exchangeFailed;
    std::string rBody;
    MemoryCharge charge;  // what rBody holds of the memory budget
    // The request, given back when it never reached the worker: it may go to another.
    std::optional<http::Body> unsent;
    bool connectTimedOut = false;  // the request's time went on the connect
    // Unsent for a reason of this host's (the port's reply port was taken), not the
    // worker's: with no other port to try, the request is turned away as unserved.
    bool hostFault = false;
    Clock::duration exchange{};  // from the connect to the outcome

    // An exchange that ended without a reply to pass on, or before it began.
    static Report ended(Ending ending, Clock::duration exchange = {}) {
        Report report;
        report.ending = ending;
        report.exchange = exchange;
        return report;
    }
};

// The one-shot channel on which the exchange hands its Report (the status and, for a
// reply, the body the response carries) to its handler, both on the request's
// single-threaded executor. The exchange outlives the handler when it drains a late
// reply, so a report that comes after the handler has stopped waiting is refused, and the
// exchange knows that the reply it holds reaches nobody.
class ResponseHeaderCh {
public:
    explicit ResponseHeaderCh(boost::asio::any_io_executor executor)
        : wake_(std::move(executor), Clock::time_point::max()) {}

    // False when nobody will take the report.
    bool offer(Report report) {
        if (closed_ || report_) return false;
        report_ = std::move(report);
        wake_.cancel();
        return true;
    }

    // The report; nothing if the handler is cancelled first.
    boost::asio::awaitable<std::optional<Report>> take() {
        struct Close {
            ResponseHeaderCh& ch;
            ~Close() { ch.closed_ = true; }
        } close{*this};
        if (!report_) {
            co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_return std::exchange(report_, std::nullopt);
    }

private:
    boost::asio::steady_timer wake_;
    std::optional<Report> report_;
    bool closed_ = false;
};

// Starts one exchange on `executor`, on the port `lease` holds, from opening its reply
// listener to giving the port back: the port returns to the pool when the exchange ends,
// and only once the worker can hold nothing more of it. The handler is answered through
// `responseHeaderCh` as soon as the outcome is known, before any drain. Its lines name the
// request `requestId` (copied: the exchange may outlive the request). A keyed payment's
// `lateReply` takes a reply that reaches no client (it came after the handler stopped
// waiting), for its key's record.
void startExchange(const boost::asio::any_io_executor& executor, PortLease lease, http::Body body,
                   std::shared_ptr<ResponseHeaderCh> responseHeaderCh,
                   const RelaySettings& settings, std::string_view requestId,
                   LateReplySink lateReply = {});

}  // namespace relay
