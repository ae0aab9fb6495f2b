// The HTTP server alone in this process, with a handler of the test's own: what the
// relay's handler cannot show, such as a stop across several event loops (a host with
// two cores gives the relay one), and what the server tells its observer, and the
// operators' observer makes of it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "net/listen_socket.hpp"
#include "http/server.hpp"
#include "ops/http_observer.hpp"
#include "ops/metrics.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/time_scale.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// Answers "ok:" and the body after a moment, so that a stop (or a newcomer at the cap)
// finds requests under way: a moment far longer than the few milliseconds between a
// case's sends and what it does next.
constexpr auto echoPause = scaled(100ms);
asio::awaitable<relay::http::Response> slowEcho(relay::http::Request& r) {
    auto read = co_await r.readBody();
    asio::steady_timer pause(co_await asio::this_coro::executor, echoPause);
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

// Limits that no case of this file runs into unless it sets its own.
relay::http::ServerSettings roomyLimits() {
    relay::http::ServerSettings settings;
    settings.readTimeout = 5s;
    settings.writeTimeout = 5s;
    settings.handlerTimeout = 5s;
    return settings;
}

// The server alone on `loopCount` loops, serving `handler` with `settings`, the request
// bodies charged to a budget of its own.
struct ServerAlone {
    ServerAlone(relay::http::Handler handler, relay::http::ServerSettings settings,
                unsigned loopCount)
        : loops(loopCount) {
        port = acceptor.local_endpoint().port();
        settings.budget = &budget;
        asio::co_spawn(loops.first(),
                       relay::http::serve(acceptor, loops, std::move(handler), settings, control),
                       asio::detached);
        runner = std::thread([this] { loops.run(); });
    }
    ~ServerAlone() {
        loops.stop();
        runner.join();
    }
    relay::MemoryBudget budget{64 << 20};
    relay::http::ServerControl control;
    relay::net::EventLoops loops;
    asio::ip::tcp::acceptor acceptor{relay::net::listenAll(loops.first(), 0)};
    std::uint16_t port = 0;
    std::thread runner;
};

// The server alone on four loops, serving `slowEcho` with a cap of `cap` connections.
struct CappedServer : ServerAlone {
    explicit CappedServer(std::size_t cap) : ServerAlone(slowEcho, capped(cap), 4) {}
    static relay::http::ServerSettings capped(std::size_t cap) {
        auto settings = roomyLimits();
        settings.connectionLimit = cap;
        return settings;
    }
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

// What a server's observer was told of one request, copied out of the call.
struct Seen {
    std::string requestId;
    std::optional<asio::ip::tcp::endpoint> client;
    std::string method;
    std::string target;
    int status = 0;
    std::size_t bytesOut = 0;
    relay::http::RequestEnd end = relay::http::RequestEnd::handled;
    bool carried = false;
    std::string handlerOutcome;
};

// Keeps what the server tells it, for the test to wait for.
class RecordingObserver final : public relay::http::ServerObserver {
public:
    explicit RecordingObserver(bool wantsClient) : ServerObserver(wantsClient) {}

    void clientConnected() override {
        std::lock_guard lock(mutex_);
        ++connected_;
    }
    void requestEnded(const relay::http::RequestRecord& r) override {
        Seen seen{std::string(r.requestId), r.client, std::string(r.method), std::string(r.target),
                  r.status, r.bytesOut, r.end, r.carried,
                  r.notes ? std::string(r.notes->outcome) : std::string()};
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(seen));
        }
        changed_.notify_all();
    }

    // The next request's record, once it has ended within `bound`.
    std::optional<Seen> next(Clock::duration bound) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [this] { return taken_ < seen_.size(); })) {
            return std::nullopt;
        }
        return seen_[taken_++];
    }
    int connected() {
        std::lock_guard lock(mutex_);
        return connected_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    std::size_t taken_ = 0;
    int connected_ = 0;
};

// A reply larger than a connection's socket buffers hold, so that a client that reads
// nothing holds its writing up.
constexpr std::size_t largeReply = 32 << 20;
constexpr auto stuckFor = 5s;

// By target: "/carry" answers with a reply it says it carries, and its own outcome;
// "/slow" the same after a pause that a client can leave in, "/large" with `largeReply`
// bytes, "/stuck" only after `stuckFor`, past any handler limit of these tests; "/echo"
// echoes.
asio::awaitable<relay::http::Response> observedHandler(relay::http::Request& r) {
    auto read = co_await r.readBody();
    relay::http::Response response;
    if (!read.body) co_return relay::http::statusOnly(relay::http::statusOf(read.failure));
    if (r.target() == "/echo") {
        response.body = read.body->bytes;
        co_return response;
    }
    if (r.target() == "/slow" || r.target() == "/stuck") {
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 r.target() == "/slow" ? Clock::duration(scaled(100ms)) : stuckFor);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    response.body = r.target() == "/large" ? std::string(largeReply, 'r') : "the reply";
    response.logContext = "the test's reply";
    r.notes().outcome = "test_reply";
    co_return response;
}

// The server alone on one loop, serving `observedHandler` with request ids, told to
// `observer`.
struct ObservedServer : ServerAlone {
    explicit ObservedServer(relay::http::ServerObserver& observer,
                            Clock::duration writeTimeout = 5s,
                            Clock::duration handlerTimeout = 5s)
        : ServerAlone(observedHandler, observed(observer, writeTimeout, handlerTimeout), 1) {}
    static relay::http::ServerSettings observed(relay::http::ServerObserver& observer,
                                                Clock::duration writeTimeout,
                                                Clock::duration handlerTimeout) {
        auto settings = roomyLimits();
        settings.writeTimeout = writeTimeout;
        settings.handlerTimeout = handlerTimeout;
        settings.headerLimit = 1024;
        settings.requestIds = true;
        settings.observer = &observer;
        return settings;
    }
};

// Each request as it ends is told to the observer: how it ended (refused at its head,
// settled by routing, handled, cut off, a HEAD's reply dropped), what the handler said of
// it, under the id its response carries, whether or not the observer asks for the
// client's address.
TEST(InProcessServer, TellsItsObserverHowEachRequestEnded) {
    using End = relay::http::RequestEnd;
    struct Case {
        const char* name;
        std::string request;
        int status;
        End end;
        const char* method;  // these two empty: the head was not parsed
        const char* target;
        bool carried = false;
        const char* handlerOutcome = "";
        bool clientResets = false;  // before the response: it can only be cut off
    };
    const auto withId = [](const char* method, const char* target, const char* id) {
        return requestText(method, target, "body", std::string("X-Request-Id: ") + id + "\r\n");
    };
    const Case cases[] = {
        {"handled", withId("POST", "/carry", "handled"), 200, End::handled, "POST", "/carry",
         true, "test_reply"},
        {"handledSayingNothing", withId("POST", "/echo", "handledSayingNothing"), 200,
         End::handled, "POST", "/echo"},
        {"refusedHead",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n", 431,
         End::refused, "", ""},
        {"badRequest", "OPTIONS * HTTP/1.1\r\nHost: x\r\nX-Request-Id: badRequest\r\n\r\n", 400,
         End::badRequest, "OPTIONS", "*"},
        {"notAllowed",
         "CONNECT pay.example:443 HTTP/1.1\r\nHost: pay.example:443\r\nX-Request-Id: "
         "notAllowed\r\n\r\n",
         405, End::notAllowed, "CONNECT", "pay.example:443"},
        {"redirect", withId("POST", "//carry", "redirect"), 308, End::redirect, "POST",
         "//carry"},
        {"headRequest", withId("HEAD", "/carry", "headRequest"), 200, End::headRequest, "HEAD",
         "/carry", true, "test_reply"},
        {"cutOff", withId("POST", "/slow", "cutOff"), 200, End::cutOff, "POST", "/slow", true,
         "test_reply", true},
    };
    for (const bool wantsClient : {true, false}) {
        RecordingObserver observer(wantsClient);
        ObservedServer server(observer);
        int connections = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wantsClient ? ", naming clients" : ""));
            HttpConnection connection(server.port);
            ++connections;
            ASSERT_TRUE(connection.send(c.request));
            std::optional<HttpResponse> response;
            if (c.clientResets) {
                connection.close(true);
            } else {
                response = connection.readResponse(5s, c.end == End::headRequest);
                ASSERT_TRUE(response);
                EXPECT_EQ(response->status, c.status);
            }
            const auto seen = observer.next(5s);
            ASSERT_TRUE(seen) << "the observer was not told of the request";
            EXPECT_EQ(seen->status, c.status);
            EXPECT_EQ(seen->end, c.end);
            EXPECT_EQ(seen->method, c.method);
            EXPECT_EQ(seen->target, c.target);
            EXPECT_EQ(seen->carried, c.carried);
            EXPECT_EQ(seen->handlerOutcome, c.handlerOutcome);
            // A client that reset may be gone before the server asks for its address.
            if (!c.clientResets || !wantsClient) {
                EXPECT_EQ(seen->client.has_value(), wantsClient);
            }
            if (seen->client) {
                EXPECT_TRUE(relay::net::unmapped(seen->client->address()).is_loopback());
            }
            if (response) {
                // All of the response got out, and it is named as the record names it.
                EXPECT_GT(seen->bytesOut, response->body.size());
                EXPECT_EQ(response->header("X-Request-Id"), seen->requestId);
            } else {
                EXPECT_EQ(seen->bytesOut, 0u);
            }
            if (std::string(c.method).empty()) {
                EXPECT_TRUE(std::regex_match(seen->requestId, std::regex("[0-9a-f]{32}")))
                    << seen->requestId;
            } else {
                EXPECT_EQ(seen->requestId, c.name);
            }
        }
        EXPECT_EQ(observer.next(200ms).has_value(), false) << "a request told twice";
        EXPECT_EQ(observer.connected(), connections);
    }
}

// A response cut off at the write limit must not reach the client after all, once it is
// logged and counted as cut off: the connection is reset, not closed behind what was
// queued for it.
TEST(InProcessServer, AResponseCutOffAtTheWriteLimitEndsInAReset) {
    RecordingObserver observer(false);
    ObservedServer server(observer, 300ms);
    const int fd = openConnection(server.port);
    ASSERT_GE(fd, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeAtEnd{fd};
    const auto request = requestText("POST", "/large", "body");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Nothing is read until the server has given up on the response.
    const auto seen = observer.next(10s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->end, relay::http::RequestEnd::cutOff);
    EXPECT_LT(seen->bytesOut, largeReply);
    std::size_t received = 0;
    ssize_t last = 0;
    int error = 0;
    const auto until = Clock::now() + 10s;
    std::vector<char> chunk(1 << 16);
    while (Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        last = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (last <= 0) {
            error = last < 0 ? errno : 0;
            break;
        }
        received += static_cast<std::size_t>(last);
    }
    EXPECT_EQ(last, -1) << "the connection ended cleanly after " << received << " bytes";
    EXPECT_EQ(error, ECONNRESET);
    EXPECT_LT(received, largeReply);
}

// A handler that does not answer within the handler limit has its connection closed at
// the limit, not answered whenever it is done.
TEST(InProcessServer, AHandlerPastItsLimitHasItsConnectionClosed) {
    RecordingObserver observer(false);
    ObservedServer server(observer, 5s, 300ms);
    HttpConnection connection(server.port);
    ASSERT_TRUE(connection.send(requestText("POST", "/stuck", "body")));
    const auto sent = Clock::now();
    EXPECT_TRUE(connection.waitClosed(3s)) << "still open past the handler limit";
    EXPECT_LT(Clock::now() - sent, stuckFor - 1s);
    EXPECT_EQ(connection.unread, "");
}

// A client turned away in the middle of its upload can go on sending while it reads its
// answer: the server reads and drops the rest for a moment rather than close with it
// unread, which would reset the connection under the client's feet.
TEST(InProcessServer, AClientTurnedAwayMidUploadMaySendOnAndReadItsAnswer) {
    RecordingObserver observer(false);
    ObservedServer server(observer);
    HttpConnection connection(server.port);
    // Declared larger than the whole budget: refused before any of it is read.
    ASSERT_TRUE(connection.send("POST /carry HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(server.budget.total() + 1) + "\r\n\r\n"));
    const std::string part(1 << 16, 'u');
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(connection.send(part)) << "reset after " << i << " parts of the upload";
    }
    const auto response = connection.readResponse(5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_EQ(response->header("Connection"), "close");
}

// The value of one series in a Prometheus text scrape; -1 if it is not there.
double sampleOf(const std::string& scrape, const std::string& series) {
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return -1;
}

// Reads `key=value` out of a logfmt line whose values hold no space.
std::string fieldOf(const std::string& line, const std::string& key) {
    const std::regex pattern("(^| )" + key + "=([^ ]*)");
    std::smatch match;
    return std::regex_search(line, match, pattern) ? match[2].str() : std::string("?");
}

// The operators' observer: the metrics count every response by status, the replies a
// client was owed that a cut-off or a HEAD kept from it, and every connection; the access
// log has a line per request in its own words, the client named without the dual-stack
// socket's mapping, in brackets for IPv6.
TEST(InProcessServer, OperatorsObserverCountsAndLogsEachRequest) {
    std::mutex linesMutex;
    std::vector<std::string> accessLines;
    relay::observeLog([&](std::string_view message) {
        if (message.rfind("request_id=", 0) != 0) return;
        std::lock_guard lock(linesMutex);
        accessLines.emplace_back(message);
    });
    struct StopObserving {
        ~StopObserving() { relay::observeLog(nullptr); }
    } stopObserving;
    relay::ops::Metrics metrics({}, "test", relay::ops::LiveSources{}, relay::ops::ExchangeLabels{});
    relay::ops::HttpObserver observer(&metrics, true);
    ObservedServer server(observer);

    const auto answered = [&](std::string request, bool ipv6 = false, bool head = false) {
        HttpConnection connection(server.port, ipv6);
        EXPECT_TRUE(connection.send(request));
        const auto response = connection.readResponse(5s, head);
        EXPECT_TRUE(response);
    };
    answered(requestText("POST", "/carry", "body", "X-Request-Id: reply\r\n"));
    answered(requestText("POST", "/echo", "body", "X-Request-Id: six\r\n"), true);
    answered(requestText("HEAD", "/carry", "body", "X-Request-Id: head\r\n"), false, true);
    answered("GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n");
    {
        HttpConnection leaving(server.port);
        ASSERT_TRUE(leaving.send(requestText("POST", "/slow", "body", "X-Request-Id: gone\r\n")));
        leaving.close(true);
    }
    ASSERT_TRUE(waitUntil([&] {
        return sampleOf(metrics.scrape(), "kestrune_relay_request_duration_seconds_count") == 5;
    }, 5s)) << metrics.scrape();
    const auto scrape = metrics.scrape();
    const std::map<std::string, double> expected{
        {"kestrune_relay_http_responses_total{code=\"200\"}", 4},
        {"kestrune_relay_http_responses_total{code=\"431\"}", 1},
        {"kestrune_relay_replies_undelivered_total{reason=\"cut_off\"}", 1},
        {"kestrune_relay_replies_undelivered_total{reason=\"head_request\"}", 1},
        {"kestrune_relay_replies_undelivered_total{reason=\"request_ended\"}", 0},
        {"kestrune_relay_client_connections_total", 5},
    };
    for (const auto& [series, value] : expected) {
        EXPECT_EQ(sampleOf(scrape, series), value) << series;
    }

    std::map<std::string, std::string> lineById;
    {
        std::lock_guard lock(linesMutex);
        ASSERT_EQ(accessLines.size(), 5u);
        for (const auto& line : accessLines) lineById[fieldOf(line, "request_id")] = line;
    }
    struct Expected {
        const char* id;  // nothing: the refused head's fresh one
        const char* outcome;
        const char* clientPattern;
        const char* status;
    };
    const Expected lines[] = {
        {"reply", "test_reply", R"(127\.0\.0\.1:\d+)", "200"},
        {"six", "handler", R"(\[::1\]:\d+)", "200"},
        {"head", "head_request", R"(127\.0\.0\.1:\d+)", "200"},
        // Reset at once: its address may be gone before the server asks for it.
        {"gone", "cut_off", R"((127\.0\.0\.1:\d+)?)", "200"},
        {nullptr, "refused", R"(127\.0\.0\.1:\d+)", "431"},
    };
    for (const auto& e : lines) {
        SCOPED_TRACE(e.outcome);
        std::string line;
        if (e.id) {
            ASSERT_TRUE(lineById.count(e.id)) << e.id;
            line = lineById[e.id];
        } else {
            for (const auto& [id, l] : lineById) {
                if (std::regex_match(id, std::regex("[0-9a-f]{32}"))) line = l;
            }
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(fieldOf(line, "method"), "");
            EXPECT_EQ(fieldOf(line, "path"), "");
        }
        EXPECT_EQ(fieldOf(line, "outcome"), e.outcome) << line;
        EXPECT_EQ(fieldOf(line, "status"), e.status) << line;
        EXPECT_TRUE(std::regex_match(fieldOf(line, "client"), std::regex(e.clientPattern))) << line;
    }
}

}  // namespace
