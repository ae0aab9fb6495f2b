// Hostile clients, overload and worker faults against the real binary. Every loop is
// bounded in count and time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/checks.hpp"
#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/worker_faults.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

class Hardening : public testing::Test {
protected:
    static void SetUpTestSuite() { raiseOwnDescriptorLimit(); }
};

TEST_F(Hardening, DescriptorExhaustionIsSurvivedWithoutSpinning) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p}, {}, /*maxFiles=*/64);
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        const int fd = openConnection(relay.httpPort());
        if (fd >= 0) flood.push_back(fd);
    }
    ASSERT_TRUE(relay.waitForLog("Accept error", 5s)) << relay.log();
    const auto cpuBefore = cpuTime(relay.process().pid());
    std::this_thread::sleep_for(2s);
    const auto cpuSpent = cpuTime(relay.process().pid()) - cpuBefore;
    EXPECT_LT(cpuSpent, 500ms) << "the accept loop spins";
    EXPECT_FALSE(relay.process().waitExit(0ms));

    for (int fd : flood) close(fd);
    std::optional<HttpResponse> response;
    const auto deadline = Clock::now() + 10s;
    while (!response && Clock::now() < deadline) {
        response = httpRequest(relay.httpPort(), "POST", "/", "after the flood", 3s);
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "after the flood");
    std::printf("flood of %zu connections at a limit of 64 descriptors: %lld ms of CPU in 2 s\n",
                flood.size(), static_cast<long long>(cpuSpent.count()));
}

struct CrowdFigures {
    int fdsHeld, fdsAfter;
    long rssHeld, rssAfter;
};

// Opens `count` connections, sends a request on every 500th while all are held, checks
// the replies, then closes them all and waits for the relay to let go of them.
CrowdFigures holdCrowd(RelayProcess& relay, int count, int fdsBefore) {
    const auto pid = relay.process().pid();
    CrowdFigures figures{};
    std::vector<int> connections;
    for (int i = 0; i < count; ++i) {
        const int fd = openConnection(relay.httpPort());
        EXPECT_GE(fd, 0) << "connection " << i;
        if (fd < 0) break;
        connections.push_back(fd);
    }
    for (std::size_t i = 0; i < connections.size(); i += 500) {
        EXPECT_TRUE(sendAll(connections[i], requestText("POST", "/", "held " + std::to_string(i))));
    }
    std::this_thread::sleep_for(1s);
    figures.fdsHeld = openDescriptors(pid);
    figures.rssHeld = residentKiB(pid);
    for (std::size_t i = 0; i < connections.size(); i += 500) {
        std::string reply;
        char chunk[4096];
        const auto deadline = Clock::now() + 10s;
        while (reply.find("held " + std::to_string(i)) == std::string::npos &&
               Clock::now() < deadline) {
            pollfd pfd{connections[i], POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            const auto n = recv(connections[i], chunk, sizeof chunk, 0);
            if (n <= 0) break;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << i;
        EXPECT_NE(reply.find("held " + std::to_string(i)), std::string::npos) << i;
    }
    for (int fd : connections) close(fd);
    const auto deadline = Clock::now() + 10s;
    do {
        std::this_thread::sleep_for(200ms);
        figures.fdsAfter = openDescriptors(pid);
    } while (figures.fdsAfter > fdsBefore + 5 && Clock::now() < deadline);
    // Give the relay's periodic memory trim its chance.
    std::this_thread::sleep_for(6s);
    figures.rssAfter = residentKiB(pid);
    return figures;
}

// Ten thousand keep-alive connections held at once are served; afterwards every
// descriptor is released, and a second crowd reuses the first one's memory instead of
// adding to it.
TEST_F(Hardening, TenThousandKeepAliveConnections) {
    constexpr int count = 10000;
    if (raiseOwnDescriptorLimit() < count + 200) GTEST_SKIP() << "descriptor limit too low";
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    const auto pid = relay.process().pid();
    // One request first, so that the baseline includes what serving allocates once.
    ASSERT_TRUE(httpRequest(relay.httpPort(), "POST", "/", "warm"));
    std::this_thread::sleep_for(200ms);
    const int fdsBefore = openDescriptors(pid);
    const long rssBefore = residentKiB(pid);

    const auto first = holdCrowd(relay, count, fdsBefore);
    const auto second = holdCrowd(relay, count, fdsBefore);
    for (const auto& crowd : {first, second}) {
        EXPECT_GE(crowd.fdsHeld, fdsBefore + count);
        EXPECT_LE(crowd.fdsAfter, fdsBefore + 5);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const long firstCost = first.rssHeld - rssBefore;
    EXPECT_LE(second.rssHeld, first.rssHeld + firstCost / 10);
    EXPECT_LE(second.rssAfter, first.rssAfter + firstCost / 10);
#endif
    EXPECT_TRUE(httpRequest(relay.httpPort(), "POST", "/", "still"));
    std::printf(
        "%d connections, twice: descriptors %d -> %d -> %d, %d -> %d; resident KiB %ld -> %ld -> "
        "%ld, %ld -> %ld (%.0f bytes per connection)\n",
        count, fdsBefore, first.fdsHeld, first.fdsAfter, second.fdsHeld, second.fdsAfter,
        rssBefore, first.rssHeld, first.rssAfter, second.rssHeld, second.rssAfter,
        (first.rssHeld - rssBefore) * 1024.0 / count);
}

// With every worker busy, excess requests wait their second and get 503; none is
// answered early, none is lost, and the worker's own request still succeeds.
TEST_F(Hardening, OverloadTurnsAwayAfterTheWaitAndNothingElseDegrades) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, [](WorkerCall& call) {
        auto request = call.readRequest();
        std::this_thread::sleep_for(2500ms);
        call.reply(request);
    });
    RelayProcess relay({p});
    const auto pid = relay.process().pid();
    auto busy = std::async(std::launch::async,
                           [&] { return httpRequest(relay.httpPort(), "POST", "/", "busy"); });
    std::this_thread::sleep_for(300ms);
    const long rssBefore = residentKiB(pid);

    constexpr int waiters = 500;
    std::vector<std::unique_ptr<HttpConnection>> excess;
    const auto sent = Clock::now();
    for (int i = 0; i < waiters; ++i) {
        excess.push_back(std::make_unique<HttpConnection>(relay.httpPort()));
        ASSERT_TRUE(excess.back()->send(requestText("POST", "/", "excess")));
    }
    // Nothing may be answered before its one-second wait is over: watch every connection
    // until shortly before then.
    const auto watchUntil = sent + 800ms;
    for (auto& connection : excess) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(watchUntil - Clock::now());
        EXPECT_FALSE(connection->readResponse(std::max(left, 0ms)))
            << "answered before the wait ran out";
    }
    const long rssWaiting = residentKiB(pid);
    int turnedAway = 0;
    for (auto& connection : excess) {
        auto response = connection->readResponse(10s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 503);
        turnedAway += response->status == 503;
    }
    EXPECT_GE(Clock::now() - sent, 1s);
    auto busyResponse = busy.get();
    ASSERT_TRUE(busyResponse);
    EXPECT_EQ(busyResponse->body, "busy");
    EXPECT_EQ(countLines(relay.log(), "resources are exhausted"), waiters);
    std::printf("%d waiters held at once: resident KiB %ld -> %ld (%.0f bytes per waiter)\n",
                turnedAway, rssBefore, rssWaiting, (rssWaiting - rssBefore) * 1024.0 / waiters);
}

// The binary's own send bound, 10 s whatever the reply wait: a worker that never reads
// is given up on no sooner, its client gets a 500, and the port comes back after the
// drain. (Every worker fault, this one included, runs in process with short limits.)
TEST_F(Hardening, WorkerThatNeverReadsIsGivenUpOnAtTheSendBoundAndLosesNoPort) {
    Clock::duration answeredAfter{};
    // The drain after the send waits out the reply wait: a short one, still roomy for the
    // healthy exchanges afterwards in a sanitizer build.
    expectFaultEndsAsDocumentedAndLosesNoPort(
        workerThatNeverReads(),
        [](const std::vector<std::int64_t>& ports) {
            return std::make_unique<RelayProcess>(ports, std::vector<std::string>{"-timeout", "2"});
        },
        &answeredAfter);
    EXPECT_GE(answeredAfter, 10s);
}

}  // namespace

namespace {

// A request the worker broke off holds nothing of the budget while its port drains: the
// body is gone with the send, so the next large upload still fits.
TEST_F(Hardening, ABrokenSendGivesItsBodysMemoryBackAtOnce) {
    const auto ports = freeWorkerPorts(2);
    FakeWorker breaks(ports[0], [](WorkerCall& call) {
        // Takes a little, then resets: the relay is in the middle of its write.
        char chunk[64 * 1024];
        recv(call.requestFd, chunk, sizeof chunk, MSG_WAITALL);
        const linger reset{1, 0};
        setsockopt(call.requestFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    });
    FakeWorker takes(ports[1], [](WorkerCall& call) {
        call.readRequest();
        call.reply("received");
    });
    setenv("KESTRUNE_RELAY_MEMORY_BUDGET", "16M", 1);
    RelayProcess relay(ports, {"-timeout", "5"});
    unsetenv("KESTRUNE_RELAY_MEMORY_BUDGET");
    const std::string upload(7 << 20, 'u');
    auto broken = httpRequest(relay.httpPort(), "POST", "/", upload);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 500);
    ASSERT_TRUE(relay.waitForLog("failed to write body to kestrune")) << relay.log();
    // The first port is draining for another 5 s; the second takes the next upload.
    auto next = httpRequest(relay.httpPort(), "POST", "/", upload);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200) << relay.log();
    EXPECT_EQ(next->body, "received");
}

// A small budget, so that attacks reach it quickly and memory can be checked against it.
constexpr std::size_t testBudget = 32 << 20;

struct HostileCase {
    std::string name;
    // Runs the attack against the relay's HTTP port; returns the status it got (0: none).
    std::function<int(std::int64_t httpPort)> attack;
    int status;
    std::string logLine;  // the relay's account of it, if any
};
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileClients : public Hardening, public testing::WithParamInterface<HostileCase> {};

// Sends `head` and then `bytes` in pieces as fast as the relay takes them, and returns
// the status of the answer, if one comes before the relay closes.
int sendAndRead(std::int64_t port, const std::string& head, std::size_t bytes, char fill = 'x',
                std::chrono::milliseconds bound = 20s) {
    HttpConnection connection(port);
    if (!connection.send(head)) return 0;
    const std::string piece(64 * 1024, fill);
    for (std::size_t sent = 0; sent < bytes; sent += piece.size()) {
        if (!connection.send(std::string_view(piece).substr(0, std::min(piece.size(), bytes - sent)))) {
            break;  // refused early and closed: the answer is already there
        }
    }
    auto response = connection.readResponse(bound);
    if (!response) return 0;
    if (response->status != 200) {
        EXPECT_TRUE(connection.waitClosed(5s)) << "the connection stays open after a refusal";
    }
    return response->status;
}

std::string chunkedHead() { return "POST /pay HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"; }

// Whatever one client sends, the relay answers it, goes on serving others meanwhile and
// afterwards, and gives back the descriptors and memory the attack took.
TEST_P(HostileClients, AreAnsweredWhileOthersAreServed) {
    const auto& c = GetParam();
    const auto ports = freeWorkerPorts(3);
    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (auto p : ports) {
        workers.push_back(std::make_unique<FakeWorker>(p, [](WorkerCall& call) {
            auto request = call.readRequest();
            // The attack that asks for it gets a reply larger than the whole budget.
            if (request == "huge reply please") return (void)call.reply(std::string(testBudget + (1 << 20), 'r'));
            // Uploads are answered briefly: what they test is the request side.
            if (request.size() > (1 << 20)) return (void)call.reply("received");
            call.reply(request);
        }));
    }
    setenv("KESTRUNE_RELAY_MEMORY_BUDGET", std::to_string(testBudget).c_str(), 1);
    RelayProcess relay(ports, {"-timeout", "2"});
    const auto pid = relay.process().pid();
    ASSERT_TRUE(relay.waitForLog("memory budget for bodies: " + std::to_string(testBudget)));
    const int fdsBefore = openDescriptors(pid);
    const long rssBefore = residentKiB(pid);

    std::atomic<bool> attacking{true};
    std::atomic<long> rssPeak{rssBefore};
    std::thread sampler([&] {
        while (attacking) {
            rssPeak = std::max(rssPeak.load(), residentKiB(pid));
            std::this_thread::sleep_for(10ms);
        }
    });
    auto attack = std::async(std::launch::async, [&] { return c.attack(relay.httpPort()); });
    int servedDuring = 0;
    while (attack.wait_for(100ms) != std::future_status::ready) {
        const auto before = Clock::now();
        auto response = httpRequest(relay.httpPort(), "POST", "/", "good " + std::to_string(servedDuring));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << relay.log();
        EXPECT_LT(Clock::now() - before, 2s) << "a good client waited";
        ++servedDuring;
    }
    const int status = attack.get();
    attacking = false;
    sampler.join();
    EXPECT_EQ(status, c.status) << relay.log();
    if (!c.logLine.empty()) {
        EXPECT_TRUE(relay.waitForLog(c.logLine)) << relay.log();
    }

    // Afterwards: every port serves (any drain has run out) and nothing is held.
    ASSERT_TRUE(waitForLines(relay, "no late reply from kestrune port",
                             countLines(relay.log(), "could not read response body"), 10s));
    expectEveryPortServes(relay, ports.size());
    const auto until = Clock::now() + 10s;
    while (openDescriptors(pid) > fdsBefore + 2 && Clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_LE(openDescriptors(pid), fdsBefore + 2);
    const long rssAfter = residentKiB(pid);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The budget bounds what bodies hold, the moment a growing body is copied included.
    // (Sanitizers keep freed memory aside on purpose: no bound to check there.)
    EXPECT_LT(rssPeak.load() - rssBefore, static_cast<long>(testBudget / 1024) + 16 * 1024);
#endif
    std::printf("%s: resident KiB %ld -> peak %ld -> %ld (budget %zu KiB); %d good requests "
                "served during the attack\n",
                c.name.c_str(), rssBefore, rssPeak.load(), rssAfter, testBudget / 1024, servedDuring);
}

INSTANTIATE_TEST_SUITE_P(
    Hardening, HostileClients,
    testing::Values(
        // A declared length sizes nothing; one the budget could never hold is refused
        // before any of the body is read.
        HostileCase{"HugeContentLength",
                    [](std::int64_t port) {
                        int status = 0;
                        for (const char* length : {"99999999999999", "18446744073709551615",
                                                   "33554433"}) {
                            status = sendAndRead(port,
                                                 std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ") +
                                                     length + "\r\n\r\n",
                                                 3);
                            EXPECT_EQ(status, 413) << length;
                        }
                        // One past what 64 bits hold is not a length at all.
                        EXPECT_EQ(sendAndRead(port,
                                              "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                              "18446744073709551616\r\n\r\n",
                                              3),
                                  400);
                        return status;
                    },
                    413, "request body larger than the memory budget"},
        HostileCase{"EmptyLineFlood",
                    [](std::int64_t port) {
                        HttpConnection connection(port);
                        const std::string lines(64 * 1024, '\n');
                        for (int i = 0; i < 64; ++i) {
                            if (!connection.send(lines)) break;
                        }
                        auto response = connection.readResponse(10s);
                        return response ? response->status : 0;
                    },
                    431, ""},
        HostileCase{"ChunkedBodyOverTheBudget",
                    [](std::int64_t port) {
                        std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
                        HttpConnection connection(port);
                        connection.send(chunkedHead());
                        for (std::size_t sent = 0; sent < testBudget + (2 << 20); sent += 0x10000) {
                            if (!connection.send(chunk)) break;
                        }
                        auto response = connection.readResponse(10s);
                        return response ? response->status : 0;
                    },
                    413, "request body larger than the memory budget"},
        // Several clients upload at once, together more than the budget: those that find
        // it spent are turned away as when no worker is free.
        HostileCase{"UploadsTogetherOverTheBudget",
                    [](std::int64_t port) {
                        std::vector<std::future<int>> uploads;
                        for (int i = 0; i < 6; ++i) {
                            uploads.push_back(std::async(std::launch::async, [port] {
                                const std::size_t size = testBudget / 3;
                                return sendAndRead(port,
                                                   "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                       std::to_string(size) + "\r\n\r\n",
                                                   size);
                            }));
                        }
                        int turnedAway = 0;
                        for (auto& upload : uploads) {
                            const int status = upload.get();
                            EXPECT_TRUE(status == 200 || status == 503) << status << "\n";
                            turnedAway += status == 503;
                        }
                        return turnedAway > 0 ? 503 : 200;
                    },
                    503, "resources are exhausted"},
        HostileCase{"ReplyOverTheBudget",
                    [](std::int64_t port) {
                        auto response = httpRequest(port, "POST", "/", "huge reply please", 20s);
                        return response ? response->status : 0;
                    },
                    500, "could not read response body"},
        // A field longer than the parser's field container holds (about 64 KiB), in the
        // head or in a chunked trailer.
        HostileCase{"LongHeaderField",
                    [](std::int64_t port) {
                        return sendAndRead(port,
                                           "POST / HTTP/1.1\r\nHost: x\r\nCookie: s=" +
                                               std::string(70000, 'a') + "\r\nContent-Length: 1\r\n\r\n",
                                           1);
                    },
                    431, ""},
        HostileCase{"LongTrailerField",
                    [](std::int64_t port) {
                        return sendAndRead(port,
                                           chunkedHead() + "1\r\na\r\n0\r\nX-Trailer: " +
                                               std::string(70000, 't') + "\r\n\r\n",
                                           0);
                    },
                    431, "failed to read body"},
        // Each trailer field would cost the parser an element of its own, outside the
        // budget: a trailer has a head's line cap. Several at once, so that what they would
        // cost adds up.
        HostileCase{"ManyTinyTrailerFields",
                    [](std::int64_t port) {
                        std::string trailer;
                        for (int i = 0; i < 200000; ++i) trailer += "t:\r\n";
                        const auto request = chunkedHead() + "1\r\na\r\n0\r\n" + trailer + "\r\n";
                        std::vector<std::future<int>> clients;
                        for (int i = 0; i < 6; ++i) {
                            clients.push_back(std::async(std::launch::async,
                                                         [&] { return sendAndRead(port, request, 0); }));
                        }
                        int status = 431;
                        for (auto& client : clients) {
                            const int got = client.get();
                            EXPECT_EQ(got, 431);
                            if (got != 431) status = got;
                        }
                        return status;
                    },
                    431, "failed to read body"},
        // Neither a chunk line nor the trailer may grow past what a head may be.
        HostileCase{"EndlessChunkExtension",
                    [](std::int64_t port) {
                        return sendAndRead(port, chunkedHead() + "1;ext=", 4 << 20, 'e');
                    },
                    431, "failed to read body"},
        // A head of tiny fields would cost the parser far more than its size.
        HostileCase{"ManyTinyFields",
                    [](std::int64_t port) {
                        std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
                        for (int i = 0; i < 100000; ++i) head += "a:\r\n";
                        return sendAndRead(port, head + "\r\n", 0);
                    },
                    431, ""},
        HostileCase{"LongHeaderName",
                    [](std::int64_t port) {
                        return sendAndRead(port,
                                           "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') +
                                               ": v\r\n\r\n",
                                           0);
                    },
                    431, ""},
        // Reading stops at the read limit, but the answer still goes out.
        HostileCase{"BodyStalledPastTheReadLimit",
                    [](std::int64_t port) {
                        HttpConnection connection(port);
                        connection.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
                        auto response = connection.readResponse(20s);
                        if (!response) return 0;
                        EXPECT_TRUE(connection.waitClosed(5s));
                        return response->status;
                    },
                    500, "failed to read body"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
