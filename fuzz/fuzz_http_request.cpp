// Raw bytes from a client into the HTTP server over a real loopback connection. The
// server must never crash or hang: each connection ends with a response, a close, or
// both, within a few seconds of the client having sent everything.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<relay::http::Response> echoHandler(relay::http::Request& r) {
    auto result = co_await r.readBody();
    if (!result.body) co_return relay::http::statusOnly(relay::http::statusOf(result.failure));
    relay::http::Response response;
    response.body = std::move(result.body->bytes);
    response.charge = std::move(result.body->charge);
    co_return response;
}

// One server for the whole run, on its own thread.
std::uint16_t serverPort() {
    static const std::uint16_t port = [] {
        auto* loops = new relay::net::EventLoops(1);
        auto* acceptor = new tcp::acceptor(
            loops->first(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        relay::http::ServerSettings settings;
        settings.readTimeout = std::chrono::seconds(2);
        settings.writeTimeout = std::chrono::seconds(2);
        // Small, so that inputs of a few KiB reach bodies over the budget.
        settings.budget = new relay::MemoryBudget(4096);
        auto* control = new relay::http::ServerControl;
        asio::co_spawn(loops->first(),
                       relay::http::serve(*acceptor, *loops, echoHandler, settings, *control),
                       asio::detached);
        std::thread([loops] { loops->run(); }).detach();
        return acceptor->local_endpoint().port();
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(serverPort());
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        // A server that stops accepting is a finding; a brief lack of local ports is not.
        if (attempt == 200) __builtin_trap();
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto n = send(fd, input.data(), input.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early, and that is fine
        input.remove_prefix(static_cast<std::size_t>(n));
    }
    shutdown(fd, SHUT_WR);

    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) __builtin_trap();  // neither answered nor closed: a hang
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const auto n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    // This side closed first: leave no TIME_WAIT behind, or tens of thousands of runs
    // would use up the local ports.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    // Anything the server sent is HTTP.
    if (!received.empty() && received.rfind("HTTP/1.", 0) != 0) __builtin_trap();
    return 0;
}
