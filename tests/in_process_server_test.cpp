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

#include "http/listen_socket.hpp"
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
        relay::http::EventLoops loops(4);
        std::optional<asio::ip::tcp::acceptor> acceptor(relay::http::listenAll(loops.first(), 0));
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
            relay::http::EventLoops& loops;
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

}  // namespace
