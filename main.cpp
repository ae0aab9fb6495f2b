// kestrune-relay: an HTTP front for kestrune payment workers on this host.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "http/listen_socket.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "relay/port_pool.hpp"
#include "relay/relay_handler.hpp"

namespace {

// Every client connection and every exchange in flight holds descriptors: allow as
// many as the hard limit permits rather than the small default soft limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace relay;
    const std::string programName = argc > 0 ? argv[0] : "kestrune-relay";
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

    auto parsed = parseCommandLine(args);
    if (auto* stop = std::get_if<CommandLineStop>(&parsed)) {
        std::string text;
        if (!stop->message.empty()) text = stop->message + "\n";
        text += usageText(programName);
        std::fputs(text.c_str(), stderr);
        return 2;
    }
    const Options options = std::get<Options>(std::move(parsed));
    const auto& kestrunePorts = options.kestrunePorts.values();

    if (kestrunePorts.empty()) logFatal("no kestrune ports specified");
    std::set<std::int64_t> portMap;
    for (const auto port : kestrunePorts) {
        if (!portMap.insert(port).second) fatalf("kestrune port {} specified twice", port);
    }
    portMap.clear();
    logf("using kestrune ports {}", options.kestrunePorts.String());

    raiseDescriptorLimit();
    PortPool ports(kestrunePorts);
    http::Handler mux = makeRelayHandler(ports, options.timeout);

    // The workers run on this host too, and each exchange keeps one of them busy: the
    // relay takes half the cores for its event loops and leaves the rest to them.
    http::EventLoops loops(std::max(1u, std::thread::hardware_concurrency() / 2));
    // A socket passed in by the service manager replaces -http, and the start line names
    // the port it listens on.
    std::optional<boost::asio::ip::tcp::acceptor> passed;
    try {
        passed = http::adoptPassedSocket(loops.first());
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
    logf("starting server on port {}", passed ? passed->local_endpoint().port() : options.httpPort);
    try {
        auto acceptor =
            passed ? std::move(*passed) : http::listenAll(loops.first(), options.httpPort);
        boost::asio::co_spawn(loops.first(),
                              http::serve(acceptor, loops, std::move(mux), http::ServerSettings{}),
                              [](std::exception_ptr failure) {
                                  if (!failure) return;
                                  try {
                                      std::rethrow_exception(failure);
                                  } catch (const std::exception& e) {
                                      logFatal(e.what());
                                  }
                              });
        loops.run();
    } catch (const std::exception& e) {
        logFatal(e.what());
    }
    logFatal("http: server closed");
}
