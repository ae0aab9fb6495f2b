#include "support/in_process_relay.hpp"

#include "net/socket_table.hpp"

#include <fmt/chrono.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <ctime>
#include <stdexcept>

#include "net/listen_socket.hpp"
#include "base/log.hpp"
#include "relay/port_rules.hpp"

namespace testing_support {
namespace {

std::filesystem::path freshStateDirectory() {
    char pathTemplate[] = "/tmp/relay-test-state-XXXXXX";
    if (!mkdtemp(pathTemplate)) throw std::runtime_error("mkdtemp failed");
    return pathTemplate;
}

}  // namespace

InProcessRelay::InProcessRelay(const std::vector<std::int64_t>& workerPorts,
                               InProcessLimits limits)
    : limits_(limits),
      budget_(limits.memoryBudget),
      stateDirectory_(freshStateDirectory()),
      ports_(workerPorts) {
    portState_.emplace(stateDirectory_, workerPorts);
    habits_ = relay::initialHabits(workerPorts, &*portState_);
    relay::observeLog([this](std::string_view message) {
        const auto stamp = fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(std::time(nullptr)));
        {
            std::lock_guard lock(logMutex_);
            log_ += stamp;
            log_ += message;
            log_ += '\n';
        }
        logged_.notify_all();
    });
    loops_ = std::make_unique<relay::net::EventLoops>(1);
    acceptor_.emplace(relay::net::listenAll(loops_->first(), 0));
    httpPort_ = acceptor_->local_endpoint().port();

    const relay::RelaySettings relaySettings{
        ports_,
        relay::RelayLimits{limits.replyWait, limits.sendBound, limits.portWait},
        &budget_,
        &*portState_,
        relay::ephemeralRange().value_or(relay::linuxEphemeralRange),
        &control_,
        nullptr,
        &habits_,
        relay::net::socketTableReadable()};
    relay::http::ServerSettings serverSettings;
    serverSettings.readTimeout = limits.read;
    serverSettings.writeTimeout = limits.write;
    serverSettings.handlerTimeout = relay::longestHandling(relaySettings.limits) + 1s;
    serverSettings.budget = &budget_;
    relay::drainInheritedHolds(loops_->first().get_executor(), relaySettings);
    boost::asio::co_spawn(loops_->first(),
                          relay::http::serve(*acceptor_, *loops_,
                                             relay::makeRelayHandler(relaySettings),
                                             serverSettings, control_),
                          boost::asio::detached);
    thread_ = std::thread([this] { loops_->run(); });
}

InProcessRelay::~InProcessRelay() {
    loops_->stop();
    thread_.join();
    acceptor_.reset();
    loops_.reset();
    relay::observeLog(nullptr);
    portState_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(stateDirectory_, ignored);
}

std::string InProcessRelay::log() const {
    std::lock_guard lock(logMutex_);
    return log_;
}

bool InProcessRelay::waitForLog(const std::string& text, std::chrono::milliseconds bound) const {
    std::unique_lock lock(logMutex_);
    return logged_.wait_for(lock, bound, [&] { return log_.find(text) != std::string::npos; });
}

}  // namespace testing_support
