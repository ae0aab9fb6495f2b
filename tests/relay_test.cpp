// Requests through the real binary to workers over TCP: every outcome a client can see.
// Those that take waiting out a limit of the relay run in process, with short limits, in
// in_process_relay_test.cpp; what stays here checks the binary's own limits and parts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <atomic>
#include <thread>
#include <random>
#include <regex>

#include "support/fake_worker.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

std::string randomBytes(std::size_t size) {
    std::mt19937 random(42);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

TEST(Relay, RoundTripIsByteForByteWhateverTheMethodAndPath) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    const int startLines = countLines(relay.log(), "");
    const auto big = randomBytes((1 << 20) + 17);
    for (const auto& [method, target, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/pay", big}, {"PUT", "/x/y", "put"}, {"GET", "/", ""},
             {"DELETE", "/?q=1", std::string("\0\r\n\xff", 4)}}) {
        auto response = httpRequest(relay.httpPort(), method, target, body);
        ASSERT_TRUE(response) << method << " " << target;
        EXPECT_EQ(response->status, 200);
        EXPECT_TRUE(response->body == body) << method << " " << target;
    }
    EXPECT_EQ(worker.requests().size(), 4u);
    EXPECT_TRUE(worker.requests()[0] == big);
    EXPECT_EQ(relay.log().find("kestrune failed"), std::string::npos);
    // A successful request logs nothing.
    EXPECT_EQ(countLines(relay.log(), ""), startLines) << relay.log();
}

// The reply port is re-opened for every request: thousands in a row on one worker, over
// one keep-alive connection, must never find it still taken.
TEST(Relay, ThousandsOfRequestsInARowOnOneWorker) {
    const auto p = freeWorkerPort();
    ChildProcess sampleWorker(SAMPLE_WORKER_BINARY, {"-port", std::to_string(p)});
    ASSERT_TRUE(sampleWorker.waitForStderr("serving"));
    RelayProcess relay({p});
    const int startLines = countLines(relay.log(), "");
    HttpConnection connection(relay.httpPort());
    for (int i = 0; i < 3000; ++i) {
        const auto body = "payment " + std::to_string(i);
        ASSERT_TRUE(connection.send(requestText("POST", "/", body)));
        auto response = connection.readResponse(10s);
        ASSERT_TRUE(response) << i << "\n" << relay.log();
        ASSERT_EQ(response->status, 200) << i << "\n" << relay.log();
        ASSERT_EQ(response->body, body);
    }
    EXPECT_EQ(countLines(relay.log(), ""), startLines) << relay.log();
}

TEST(Relay, EmptyReplyIsAnEmpty200) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, [](WorkerCall& call) {
        call.readRequest();
        call.reply("");
    });
    RelayProcess relay({p});
    auto response = httpRequest(relay.httpPort(), "POST", "/", "something");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->header("Content-Length"), "0");
}

TEST(Relay, WorkersAreUsedInTurn) {
    const auto ports = freeWorkerPorts(3);
    std::mutex mutex;
    std::vector<std::int64_t> order;
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(p, [&, p](WorkerCall& call) {
            {
                std::lock_guard lock(mutex);
                order.push_back(p);
            }
            FakeWorker::echo(call);
        }));
    }
    RelayProcess relay(ports);
    for (int i = 0; i < 4; ++i) {
        auto response = httpRequest(relay.httpPort(), "POST", "/", "r" + std::to_string(i));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "r" + std::to_string(i));
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{ports[0], ports[1], ports[2], ports[0]}));
}

// One request, and how long its answer took.
struct TimedResponse {
    std::optional<HttpResponse> response;
    Clock::duration took;
};
TimedResponse timedRequest(std::int64_t port, std::string_view body) {
    const auto start = Clock::now();
    auto response = httpRequest(port, "POST", "/", body);
    return {std::move(response), Clock::now() - start};
}

struct BusyCase {
    std::string name;
    // How long the first request holds the only worker; none: until the second request
    // has been answered.
    std::optional<std::chrono::milliseconds> workerDelay;
    int status;  // what the second request gets
    std::chrono::milliseconds atLeast, below;
};
void PrintTo(const BusyCase& c, std::ostream* out) { *out << c.name; }

class BusyWorker : public testing::TestWithParam<BusyCase> {};

// A second request waits up to about a second for the only worker: it is served if the
// worker frees up in time, and turned away with 503 otherwise.
TEST_P(BusyWorker, SecondRequestWaitsAboutASecond) {
    const auto& c = GetParam();
    const auto p = freeWorkerPort();
    Gate secondAnswered;
    FakeWorker worker(p, [&c, &secondAnswered](WorkerCall& call) {
        auto request = call.readRequest();
        if (call.index == 0) {
            if (c.workerDelay) {
                std::this_thread::sleep_for(*c.workerDelay);
            } else {
                secondAnswered.wait();
            }
        }
        call.reply(request);
    });
    const OpenAtTheEnd workerGoesOn(secondAnswered);
    RelayProcess relay({p});
    auto first = std::async(std::launch::async,
                            [&] { return httpRequest(relay.httpPort(), "POST", "/", "first"); });
    ASSERT_TRUE(waitUntil([&] { return worker.calls() == 1; })) << relay.log();
    const auto [second, waited] = timedRequest(relay.httpPort(), "second");
    secondAnswered.open();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, c.status);
    EXPECT_EQ(second->body, c.status == 200 ? "second" : "");
    EXPECT_GE(waited, c.atLeast);
    EXPECT_LT(waited, c.below);
    EXPECT_EQ(countLines(relay.log(), "resources are exhausted"), c.status == 503 ? 1 : 0);
    auto firstResponse = first.get();
    ASSERT_TRUE(firstResponse);
    EXPECT_EQ(firstResponse->body, "first");
}

INSTANTIATE_TEST_SUITE_P(
    Relay, BusyWorker,
    testing::Values(BusyCase{"TurnedAway", std::nullopt, 503, 900ms, 2300ms},
                    BusyCase{"ServedWhenTheWorkerFreesUpInTime", 500ms, 200, 100ms, 1000ms}),
    [](const auto& info) { return info.param.name; });

// A worker that never connects back, whatever it does with the request.
void silent(WorkerCall& call) { call.readRequest(); }

// -timeout is the reply wait: a worker that never answers costs its client a 500 after
// that long, with its line. What then becomes of the port (held while the worker that took
// the payment listens, back once it is gone) is the in-process relay's
// WorkerThatNeverRepliesHoldsItsPortUntilItIsGone, on the same wiring.
TEST(Relay, SilentWorkerTimesOutWith500AfterTheTimeout) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, silent);
    RelayProcess relay({p}, {"-timeout", "1"});
    const auto [response, waited] = timedRequest(relay.httpPort(), "x");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "");
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 3s);
    const auto line =
        "kestrune failed to return to us in 1 seconds, releasing port " + std::to_string(p);
    EXPECT_EQ(countLines(relay.log(), line), 1) << relay.log();
}

TEST(Relay, EarlyConnectBackIsAcceptedAsUsual) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, [](WorkerCall& call) {
        // Connect back before the request has even been read.
        const int fd = call.connectBack();
        auto request = call.readRequest();
        sendAll(fd, "early:" + request);
        close(fd);
    });
    RelayProcess relay({p});
    auto response = httpRequest(relay.httpPort(), "POST", "/", "pay");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "early:pay");
}

TEST(Relay, SampleWorkerServesThroughTheRelay) {
    const auto ports = freeWorkerPorts(2);
    ChildProcess echo(SAMPLE_WORKER_BINARY, {"-port", std::to_string(ports[0])});
    ChildProcess fixed(SAMPLE_WORKER_BINARY,
                       {"-port", std::to_string(ports[1]), "-reply", "accepted", "-delay", "50"});
    ASSERT_TRUE(echo.waitForStderr("serving"));
    ASSERT_TRUE(fixed.waitForStderr("serving"));
    RelayProcess relay(ports);
    const auto body = randomBytes(100000);
    auto echoed = httpRequest(relay.httpPort(), "POST", "/", body);
    auto accepted = httpRequest(relay.httpPort(), "POST", "/", body);
    ASSERT_TRUE(echoed && accepted);
    EXPECT_TRUE(echoed->body == body);
    EXPECT_EQ(accepted->body, "accepted");
}

}  // namespace

namespace {

struct ClientEndCase {
    std::string name;
    std::function<void(HttpConnection&)> end;
    bool delivered;
    std::string why;  // for a reply that is not
};
void PrintTo(const ClientEndCase& c, std::ostream* out) { *out << c.name; }

class ClientEnds : public testing::TestWithParam<ClientEndCase> {};

// A client that goes away while the worker holds its payment: the payment is made all the
// same, so its reply is logged as undelivered when it comes. One that only ended its
// sending side and still reads gets it.
TEST_P(ClientEnds, WhileItsPaymentIsAtTheWorker) {
    const auto& c = GetParam();
    const auto p = freeWorkerPort();
    std::atomic<bool> clientEnded{false};
    FakeWorker worker(p, [&](WorkerCall& call) {
        auto request = call.readRequest();
        waitUntil([&] { return clientEnded.load(); });
        call.reply("reply to " + request);
    });
    RelayProcess relay({p}, {"-timeout", "10"});
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/pay", "payment 1")));
    ASSERT_TRUE(waitUntil([&] { return worker.calls() > 0; })) << relay.log();
    c.end(connection);
    clientEnded = true;
    if (c.delivered) {
        auto response = connection.readResponse(10s);
        ASSERT_TRUE(response) << relay.log();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "reply to payment 1");
    } else {
        const auto line = "; it carried a reply of 18 bytes from kestrune port " + std::to_string(p);
        ASSERT_TRUE(relay.waitForLog(line)) << relay.log();
        EXPECT_TRUE(std::regex_search(
            relay.log(), std::regex("response 200 cut off: sent \\d+ of \\d+ bytes, " + c.why + line)))
            << relay.log();
    }
    // Either way the exchange ran to its end: the port serves the next payment.
    auto next = httpRequest(relay.httpPort(), "POST", "/", "payment 2");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "reply to payment 2");
    EXPECT_EQ(countLines(relay.log(), "cut off"), c.delivered ? 0 : 1) << relay.log();
}

INSTANTIATE_TEST_SUITE_P(
    Relay, ClientEnds,
    testing::Values(
        ClientEndCase{"Closed", [](HttpConnection& client) { client.close(); }, false,
                      "the client had closed its connection"},
        ClientEndCase{"Reset", [](HttpConnection& client) { client.close(/*reset=*/true); },
                      false, "the client had reset its connection"},
        ClientEndCase{"HalfClosedAndReading", [](HttpConnection& client) { client.halfClose(); },
                      true, ""},
        // The watch stops at the first bytes of a next request; the end that follows
        // them is still noticed before the reply is taken for delivered.
        ClientEndCase{"PipelinedThenClosed",
                      [](HttpConnection& client) {
                          client.send("POST / HTTP/1.1\r\n");
                          client.close();
                      },
                      false, "the client had closed its connection"}),
    [](const auto& info) { return info.param.name; });

// A client that closes with its response unread once it has arrived, as a load tool does
// at the end of its run: its host has acknowledged every byte, and its close then resets
// the connection. The response got out whole and is not logged as cut off, however soon
// after the write the reset comes (52 such lines in a wrk run were whole responses).
TEST(Relay, AResponseUnreadByAClientThatClosesIsNotCutOff) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    const ScopedEnvironment accessLog("KESTRUNE_RELAY_ACCESS_LOG", "1");
    RelayProcess relay({p});
    // Whether the reset comes before the relay looks is a race the relay mostly wins:
    // rounds of clients all at once give it a busy loop to lose it in.
    constexpr int rounds = 5;
    constexpr int clients = 200;
    std::atomic<int> arrived{0};
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                const int fd = openConnection(relay.httpPort());
                if (fd < 0) return;
                if (sendAll(fd, requestText("POST", "/", "payment " + std::to_string(i)))) {
                    // Its end of stream first, so that the relay looks for its host's
                    // receipt.
                    shutdown(fd, SHUT_WR);
                    pollfd readable{fd, POLLIN, 0};
                    if (poll(&readable, 1, 10000) == 1) ++arrived;
                }
                close(fd);  // the response unread: a reset
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(arrived.load(), rounds * clients);
    // Each request's access line follows its response's end, and its cut-off line.
    ASSERT_TRUE(waitForLines(relay, "status=200", arrived.load())) << relay.log();
    EXPECT_EQ(countLines(relay.log(), "cut off"), 0);
}

// Requests sent together and then the client's end of stream: each is answered, and then
// the connection closes.
TEST(Relay, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, [](WorkerCall& call) {
        auto request = call.readRequest();
        std::this_thread::sleep_for(100ms);  // the end of stream arrives while it works
        call.reply("reply to " + request);
    });
    RelayProcess relay({p});
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/", "pay-1") + requestText("POST", "/", "pay-2")));
    connection.halfClose();
    for (const std::string body : {"pay-1", "pay-2"}) {
        auto response = connection.readResponse(10s);
        ASSERT_TRUE(response) << body << "\n" << relay.log();
        EXPECT_EQ(response->body, "reply to " + body);
    }
    EXPECT_TRUE(connection.waitClosed(5s));
    EXPECT_EQ(relay.log().find("cut off"), std::string::npos) << relay.log();
}

// The next request arrives while the one before it is at the worker: its bytes wait in the
// socket, where the relay's wait for a next request must still find them, rather than sit
// idle until the read limit closes the connection unanswered.
TEST(Relay, ARequestSentWhileTheOneBeforeIsAtTheWorkerIsServed) {
    const auto p = freeWorkerPort();
    std::promise<void> firstAtWorker;
    std::promise<void> secondSent;
    auto secondSentFuture = secondSent.get_future().share();
    FakeWorker worker(p, [&firstAtWorker, secondSentFuture](WorkerCall& call) {
        auto request = call.readRequest();
        if (call.index == 0) {
            firstAtWorker.set_value();
            secondSentFuture.wait_for(10s);
        }
        call.reply("reply to " + request);
    });
    RelayProcess relay({p});
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/", "pay-1")));
    ASSERT_EQ(firstAtWorker.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(connection.send(requestText("POST", "/", "pay-2")));
    secondSent.set_value();
    for (const std::string body : {"pay-1", "pay-2"}) {
        auto response = connection.readResponse(30s);
        ASSERT_TRUE(response) << body << "\n" << relay.log();
        EXPECT_EQ(response->body, "reply to " + body);
    }
}

// A response to HEAD carries no body, so a payment's reply relayed for one reaches no one:
// the log says so.
TEST(Relay, AReplyToHeadIsLoggedAsUndelivered) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("HEAD", "/", "head payment")));
    auto response = connection.readResponse(10s, /*headRequest=*/true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(relay.waitForLog("response 200 to HEAD went without its body of 12 bytes; it "
                                 "carried a reply of 12 bytes from kestrune port " +
                                 std::to_string(p)))
        << relay.log();
}

}  // namespace
