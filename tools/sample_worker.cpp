// sample-worker: a stand-in kestrune worker for demos, tests and benchmarks.
// For each -port p it accepts requests on p, one at a time, reads each to the end of the stream,
// then connects back to p + 1 and sends the reply: the request itself by default.
//
//   sample-worker -port 9001 -port 9003 [-reply TEXT] [-delay MS]
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct WorkerOptions {
    std::vector<unsigned short> ports;
    std::optional<std::string> reply;  // fixed reply; echo when absent
    std::chrono::milliseconds delay{0};
};

const char* const usage =
    "usage: sample-worker -port P [-port P ...] [-reply TEXT] [-delay MS]\n"
    "  -port P     serve requests on P, reply on P + 1 (repeatable)\n"
    "  -reply TEXT reply with TEXT instead of echoing the request\n"
    "  -delay MS   wait MS milliseconds before replying\n";

std::optional<long long> number(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<WorkerOptions> parse(int argc, char** argv) {
    WorkerOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        while (!name.empty() && name[0] == '-') name.remove_prefix(1);
        if (i + 1 >= argc) return std::nullopt;
        std::string_view value = argv[++i];
        if (name == "port") {
            auto port = number(value);
            if (!port || *port < 1 || *port >= 65535) return std::nullopt;
            options.ports.push_back(static_cast<unsigned short>(*port));
        } else if (name == "reply") {
            options.reply = std::string(value);
        } else if (name == "delay") {
            auto ms = number(value);
            if (!ms || *ms < 0) return std::nullopt;
            options.delay = std::chrono::milliseconds(*ms);
        } else {
            return std::nullopt;
        }
    }
    if (options.ports.empty()) return std::nullopt;
    return options;
}

asio::awaitable<void> serveRequest(tcp::socket request, unsigned short port,
                                   const WorkerOptions& options) {
    std::string body;
    auto [readError, n] = co_await asio::async_read(request, asio::dynamic_buffer(body), useTuple);
    if (readError && readError != asio::error::eof) co_return;
    request.close();

    auto executor = co_await asio::this_coro::executor;
    if (options.delay.count() > 0) {
        asio::steady_timer timer(executor, options.delay);
        co_await timer.async_wait(useTuple);
    }
    tcp::socket reply(executor);
    const tcp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port + 1));
    // Until the reply is whole, a death of this process resets the connection rather than
    // ending it cleanly: the relay takes the end of the stream for the end of the reply. Set
    // before the connect, so that a death just after it is a reset too, and with the system
    // call itself: Asio would turn a linger it set off again as the socket is destroyed.
    boost::system::error_code ignored;
    reply.open(relay.protocol(), ignored);
    const ::linger resetOnClose{1, 0};
    ::setsockopt(reply.native_handle(), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    auto [connectError] = co_await reply.async_connect(relay, useTuple);
    if (connectError) {
        std::fprintf(stderr, "sample-worker: port %u: reply connect failed: %s\n", port + 1,
                     connectError.message().c_str());
        co_return;
    }
    const std::string& bytes = options.reply ? *options.reply : body;
    auto [writeError, written] = co_await asio::async_write(reply, asio::buffer(bytes), useTuple);
    if (writeError) co_return;
    const ::linger closeCleanly{0, 0};
    ::setsockopt(reply.native_handle(), SOL_SOCKET, SO_LINGER, &closeCleanly, sizeof closeCleanly);
    reply.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> acceptRequests(tcp::acceptor acceptor, unsigned short port,
                                     const WorkerOptions& options) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(useTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
            co_await pause.async_wait(useTuple);
            continue;
        }
        // One payment at a time on each port, as a kestrune worker serves them: the relay
        // weighs a reply against the order in which the worker took its payments.
        co_await serveRequest(std::move(socket), port, options);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    asio::io_context io(1);
    try {
        for (const auto port : options->ports) {
            tcp::acceptor acceptor(io);
            const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
            acceptor.open(endpoint.protocol());
            acceptor.set_option(tcp::acceptor::reuse_address(true));
            acceptor.bind(endpoint);
            acceptor.listen();
            asio::co_spawn(io, acceptRequests(std::move(acceptor), port, *options), asio::detached);
        }
    } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "sample-worker: %s\n", e.what());
        return 1;
    }
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](auto, int) { io.stop(); });
    std::fprintf(stderr, "sample-worker: serving");
    for (const auto port : options->ports) std::fprintf(stderr, " %u", port);
    std::fprintf(stderr, "\n");
    io.run();
}
