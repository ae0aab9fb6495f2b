#pragma once
// What the service manager is told of the relay's life (sd_notify(3)): that it serves,
// that it stops, and a status line that `systemctl status` shows. Without NOTIFY_SOCKET,
// as outside systemd or under Type=exec, each call does nothing.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace relay {

void notifyReady();
void notifyStopping();
void notifyStatus(const std::string& text);

// The counts behind the status line.
struct ServiceCounts {
    std::size_t free = 0;
    std::size_t busy = 0;
    std::size_t setAside = 0;
    std::uint64_t requestsServed = 0;
    bool stopping = false;
};

// "ports: 3 free, 1 busy, 0 set aside; requests served: 1234", after "stopping; " once a
// stop has begun.
std::string statusLine(const ServiceCounts& counts);

// READY=1, then the status line at once and every `interval` for as long as the calling
// coroutine's loop runs.
boost::asio::awaitable<void> reportServing(std::function<ServiceCounts()> counts,
                                           std::chrono::steady_clock::duration interval);

}  // namespace relay
