// The HTTP server alone in this process, with a handler of the test's own: what the
// relay's handler cannot show, such as a stop across several event loops (a host with
// two cores gives the relay one).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "net/listen_socket.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// Answers "ok:" and the body after a moment, so that a stop finds requests under way.
asio::awaitable<relay::http::Response> slowEcho(relay::http::Request& r) {
    auto read = co_await r.readBody();
    asio::steady_timer pause(co_await asio::this_coro::executor, 400ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    relay::http::Response response;
    response.body = read.body ? "ok:" + read.body->bytes : "no body";
    co_return response;
}

// A stop begun on the first loop reaches the connections of every loop: the idle ones are
// closed, those with a request under way are answered and closed, the stop's wait ends as
// soon as the last one has, and no new connection is taken.
TEST(InProcessServer, StopAcrossEventLoopsClosesIdleAnswersBusyAndSettles) {
    constexpr int perKind = 12;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        relay::MemoryBudget budget(64 << 20);
        relay::http::ServerControl control;
        relay::net::EventLoops loops(4);
        std::optional<asio::ip::tcp::acceptor> acceptor(relay::net::listenAll(loops.first(), 0));
        const auto port = acceptor->local_endpoint().port();
        relay::http::ServerSettings settings;
        settings.readTimeout = 5s;
        settings.writeTimeout = 5s;
        settings.handlerTimeout = 5s;
        settings.budget = &budget;
        asio::co_spawn(loops.first(), relay::http::serve(*acceptor, loops, slowEcho, settings, control),
                       asio::detached);
        std::thread runner([&] { loops.run(); });
        struct Join {
            relay::net::EventLoops& loops;
            std::thread& runner;
            ~Join() {
                loops.stop();
                runner.join();
            }
        } join{loops, runner};

        // Dealt out in turn, the connections land on every loop.
        std::vector<std::unique_ptr<HttpConnection>> idle;
        for (int i = 0; i < perKind; ++i) {
            idle.push_back(std::make_unique<HttpConnection>(port));
            ASSERT_TRUE(idle.back()->send(requestText("POST", "/", "warm")));
        }
        for (auto& c : idle) ASSERT_TRUE(c->readResponse(5s));
        std::vector<std::unique_ptr<HttpConnection>> busy;
        for (int i = 0; i < perKind; ++i) {
            busy.push_back(std::make_unique<HttpConnection>(port));
            ASSERT_TRUE(busy.back()->send(requestText("POST", "/", "pay")));
        }
        ASSERT_TRUE(waitUntil([&] { return control.connections() == 2 * perKind; }, 5s));

        const auto stopBegan = Clock::now();
        auto settled = asio::co_spawn(
            loops.first(),
            [&control]() -> asio::awaitable<bool> {
                control.beginStop();
                co_return co_await control.settled(Clock::now() + 10s);
            },
            asio::use_future);
        for (auto& c : idle) EXPECT_TRUE(c->waitClosed(2s)) << "an idle connection was left open";
        for (auto& c : busy) {
            auto response = c->readResponse(5s);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, "ok:pay");
            EXPECT_EQ(response->header("Connection").value_or(""), "close");
            EXPECT_TRUE(c->waitClosed(3s));
            c->close();
        }
        for (auto& c : idle) c->close();
        ASSERT_EQ(settled.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(settled.get());
        EXPECT_LT(Clock::now() - stopBegan, 3s);
        EXPECT_EQ(control.connections(), 0u);
        EXPECT_FALSE(HttpConnection::canConnect(port));
    }
}

// The server alone on four loops, serving `slowEcho` with a cap of `cap` connections.
struct CappedServer {
    explicit CappedServer(std::size_t cap) {
        port = acceptor.local_endpoint().port();
        relay::http::ServerSettings settings;
        settings.readTimeout = 5s;
        settings.writeTimeout = 5s;
        settings.handlerTimeout = 5s;
        settings.budget = &budget;
        settings.connectionLimit = cap;
        asio::co_spawn(loops.first(), relay::http::serve(acceptor, loops, slowEcho, settings, control),
                       asio::detached);
        runner = std::thread([this] { loops.run(); });
    }
    ~CappedServer() {
        loops.stop();
        runner.join();
    }
    relay::MemoryBudget budget{64 << 20};
    relay::http::ServerControl control;
    relay::net::EventLoops loops{4};
    asio::ip::tcp::acceptor acceptor{relay::net::listenAll(loops.first(), 0)};
    std::uint16_t port = 0;
    std::thread runner;
};

// At its cap, a connection waiting to be accepted is let in by closing the longest idle of
// every loop's connections: one that never sent a request goes before a kept-alive one
// that has just been answered, and only as many go as are needed.
TEST(InProcessServer, AtItsCapTheLongestIdleMakesWayForANewConnection) {
    CappedServer server(8);
    std::vector<std::unique_ptr<HttpConnection>> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<HttpConnection>(server.port));
    ASSERT_TRUE(waitUntil([&] { return server.control.connections() == 4; }, 5s));
    std::vector<std::unique_ptr<HttpConnection>> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<HttpConnection>(server.port));
        ASSERT_TRUE(kept.back()->send(requestText("POST", "/", "warm")));
    }
    for (auto& c : kept) ASSERT_TRUE(c->readResponse(5s));

    HttpConnection newcomer(server.port);
    ASSERT_TRUE(newcomer.send(requestText("POST", "/", "new")));
    const auto answer = newcomer.readResponse(3s);
    ASSERT_TRUE(answer) << "the new connection waited behind idle ones";
    EXPECT_EQ(answer->body, "ok:new");
    int closed = 0;
    for (auto& c : silent) closed += c->waitClosed(0ms) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    for (auto& c : kept) ASSERT_TRUE(c->send(requestText("POST", "/", "again")));
    for (auto& c : kept) {
        const auto again = c->readResponse(3s);
        ASSERT_TRUE(again) << "a kept-alive connection went before one that never spoke";
        EXPECT_EQ(again->body, "ok:again");
    }
}

// With every connection at the cap in the middle of a request, none is cut off: the new
// connection waits to be accepted until one of them is answered and idle again.
TEST(InProcessServer, AtItsCapARequestUnderWayIsNeverCutOff) {
    CappedServer server(2);
    std::vector<std::unique_ptr<HttpConnection>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<HttpConnection>(server.port));
        ASSERT_TRUE(busy.back()->send(requestText("POST", "/", "pay")));
    }
    ASSERT_TRUE(waitUntil([&] { return server.control.connections() == 2; }, 5s));
    HttpConnection newcomer(server.port);
    ASSERT_TRUE(newcomer.send(requestText("POST", "/", "new")));
    for (auto& c : busy) {
        const auto response = c->readResponse(3s);
        ASSERT_TRUE(response) << "a request under way was cut off";
        EXPECT_EQ(response->body, "ok:pay");
    }
    const auto answer = newcomer.readResponse(3s);
    ASSERT_TRUE(answer) << "the new connection was not let in once one was idle";
    EXPECT_EQ(answer->body, "ok:new");
}

}  // namespace
