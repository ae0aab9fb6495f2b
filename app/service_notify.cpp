/*
 * Tells the service manager how the relay stands: one coroutine reports readiness once, then sends
 * a fresh status line, waits and starts again until its timer fails.
 */
#include "app/service_notify.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace relay {

// unset_environment is 0 throughout: the status is sent again every few seconds, and each
// time needs NOTIFY_SOCKET.
void notifyReady() {
    sd_notify(0, "READY=1");
}

void notifyStopping() {
    sd_notify(0, "STOPPING=1");
}

void notifyStatus(const std::string& text) {
    const std::string message = "STATUS=" + text;
    sd_notify(0, message.c_str());
}

std::string statusLine(const ServiceCounts& counts) {
    return fmt::format("{}ports: {} free, {} busy, {} set aside; requests served: {}",
                       counts.stopping ? "stopping; " : "", counts.free, counts.busy,
                       counts.setAside, counts.requestsServed);
}

boost::asio::awaitable<void> reportServing(std::function<ServiceCounts()> counts,
                                           std::chrono::steady_clock::duration interval) {
    // Sent from inside the coroutine, whose body starts only when a loop runs it: the manager
    // isn't told of readiness before then.
    notifyReady();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        notifyStatus(statusLine(counts()));
        timer.expires_after(interval);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // The error comes back in `ec` instead of being thrown, so a cancelled wait simply ends
        // the reports.
        if (ec) co_return;
    }
}

}  // namespace relay
