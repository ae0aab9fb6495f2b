// TLS handshakes against the read limit, in process with short limits: a handshake that
// does not finish is closed like a slow head, and a crowd of them leaves payments served.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/in_process_relay.hpp"
#include "support/process.hpp"
#include "support/tls_certificates.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The first bytes of a ClientHello: a handshake record of 512 bytes, of which these are
// only the start.
const std::string clientHelloStart = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                                     std::string(40, '\x5a');

class TlsInProcess : public testing::Test {
protected:
    // The binary ignores SIGPIPE; so does this process, as OpenSSL writes with write(2).
    explicit TlsInProcess(std::size_t memoryBudget = InProcessLimits{}.memoryBudget)
        : relay{{workerPort}, [&] {
                    signal(SIGPIPE, SIG_IGN);
                    InProcessLimits limits;
                    limits.metrics = true;
                    limits.memoryBudget = memoryBudget;
                    limits.tls = relay::net::TlsFiles{certs.cert("server"), certs.key("server"),
                                                      certs.cert("ca")};
                    return limits;
                }()} {}

    Certificates certs;
    std::int64_t workerPort = freeWorkerPort();
    FakeWorker worker{workerPort};
    InProcessRelay relay;

    double failures(const std::string& reason) const {
        const auto text = relay.metrics()->scrape();
        const std::string series =
            fmt::format("kestrune_relay_tls_handshake_failures_total{{reason=\"{}\"}} ", reason);
        const auto at = text.find(series);
        return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size()));
    }
    double timeouts() const { return failures("timeout"); }
    CommandResult pay(const std::string& body) {
        return run(fmt::format("curl -q -sS --noproxy '*' --max-time 20 --cacert {} --cert {} --key {} "
                               "--data-binary '{}' https://127.0.0.1:{}/pay",
                               certs.cert("ca"), certs.cert("client"), certs.key("client"), body,
                               relay.httpPort()));
    }
};

// Waits for the relay's end of `fd`; how long from `since` it took.
std::chrono::milliseconds closedAfter(int fd, std::chrono::steady_clock::time_point since) {
    timeval bound{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char sink[512];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
}

// Half a ClientHello at once, or its bytes one by one, each well within the limit: either
// way the handshake has the read limit from the accept, as a head does.
TEST_F(TlsInProcess, AnUnfinishedHandshakeIsClosedAtTheReadLimit) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(relay.limits().read);
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickled" : "half sent");
        const double before = timeouts();
        const auto opened = std::chrono::steady_clock::now();
        const int fd = openConnection(relay.httpPort());
        ASSERT_GE(fd, 0);
        if (trickle) {
            for (std::size_t i = 0; i < clientHelloStart.size(); ++i) {
                if (!sendAll(fd, clientHelloStart.substr(i, 1))) break;
                std::this_thread::sleep_for(limit / 10);
                if (std::chrono::steady_clock::now() - opened > 3 * limit) break;
            }
        } else {
            ASSERT_TRUE(sendAll(fd, clientHelloStart));
        }
        const auto took = closedAfter(fd, opened);
        close(fd);
        EXPECT_GE(took, limit * 8 / 10);
        EXPECT_LT(took, limit * 3);
        EXPECT_TRUE(waitUntil([&] { return timeouts() >= before + 1; }, 5s));
    }
    EXPECT_TRUE(relay.waitForLog("failed: the read limit passed"));
    const auto paid = pay("after");
    EXPECT_EQ(paid.output, "after") << relay.log();
}

// Hundreds of handshakes that never finish, and payments served meanwhile; then every one
// of them is closed.
TEST_F(TlsInProcess, AFloodOfUnfinishedHandshakesLeavesPaymentsServed) {
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        const int fd = openConnection(relay.httpPort());
        if (fd < 0) break;
        sendAll(fd, clientHelloStart);
        flood.push_back(fd);
    }
    ASSERT_EQ(flood.size(), 300u);
    for (int i = 0; i < 3; ++i) {
        const auto paid = pay(fmt::format("p{}", i));
        EXPECT_EQ(paid.output, fmt::format("p{}", i)) << relay.log();
    }
    EXPECT_TRUE(waitUntil([&] { return relay.control().connections() == 0; }, 10s))
        << relay.control().connections() << " still open";
    for (const int fd : flood) close(fd);
}

// A handshake larger than any real one, sent whole but for its last bytes: refused once
// it passes the limit rather than held, 128 KiB of it inside OpenSSL, until the read limit.
TEST_F(TlsInProcess, AHandshakeLargerThanAnyRealOneIsRefusedAsItComes) {
    const std::size_t message = 128 * 1024;
    std::string hello = std::string("\x01", 1) + char(message >> 16) + char((message >> 8) & 0xff) +
                        char(message & 0xff) + "\x03\x03" + std::string(message - 2, '\0');
    hello.resize(hello.size() - 4);
    std::string records;
    for (std::size_t at = 0; at < hello.size(); at += 16384) {
        const auto piece = hello.substr(at, 16384);
        records += std::string("\x16\x03\x01", 3) + char(piece.size() >> 8) + char(piece.size() & 0xff) + piece;
    }
    const int fd = openConnection(relay.httpPort());
    ASSERT_GE(fd, 0);
    sendAll(fd, records);  // may break off: the relay closes as soon as it is over the limit
    closedAfter(fd, std::chrono::steady_clock::now());
    close(fd);
    EXPECT_TRUE(waitUntil([&] { return failures("too_large") >= 1; }, 5s)) << relay.log();
    EXPECT_EQ(timeouts(), 0);
    EXPECT_TRUE(relay.waitForLog("bytes of handshake"));
}

// A budget of 1 MiB: about twenty handshakes in progress fit in it.
class TlsInProcessSmallBudget : public TlsInProcess {
protected:
    TlsInProcessSmallBudget() : TlsInProcess(budget) {}
    static constexpr std::size_t budget = 1 << 20;
};

// Each handshake in progress holds its share of OpenSSL's memory of the budget from its
// first bytes: a crowd of
// half ClientHellos larger than the budget meets the shortage (TLS's internal_error alert,
// at once, and a count of its own), never holds more than the budget, and gives it all
// back when it goes; a payment then goes through.
TEST_F(TlsInProcessSmallBudget, HandshakesInProgressAreChargedToTheMemoryBudget) {
    const int crowd = 2 * static_cast<int>(budget / relay::net::tlsHandshakeMemory);
    // Connections that have sent nothing yet (a balancer's checks) hold none of it: the
    // first handshake begun after them holds its own share alone.
    std::vector<int> silent;
    for (int i = 0; i < crowd; ++i) silent.push_back(openConnection(relay.httpPort()));
    const int first = openConnection(relay.httpPort());
    sendAll(first, clientHelloStart);
    EXPECT_TRUE(waitUntil([&] { return relay.budget().inUse() >= relay::net::tlsHandshakeMemory; }, 5s));
    EXPECT_LT(relay.budget().inUse(), 2 * relay::net::tlsHandshakeMemory);
    for (const int fd : silent) close(fd);
    std::vector<int> held{first};
    std::size_t mostInUse = 0;
    for (int i = 0; i < crowd; ++i) {
        const int fd = openConnection(relay.httpPort());
        ASSERT_GE(fd, 0);
        sendAll(fd, clientHelloStart);
        held.push_back(fd);
        mostInUse = std::max(mostInUse, relay.budget().inUse());
    }
    EXPECT_TRUE(waitUntil([&] { return failures("no_memory") >= 1; }, 5s)) << relay.log();
    EXPECT_LE(mostInUse, relay.budget().total());
    EXPECT_GE(relay.budget().inUse(), budget / 2);  // the ones let in hold their share
    // The ones turned away were told why, well before the read limit.
    const std::string alert("\x15\x03\x03\x00\x02\x02\x50", 7);
    int told = 0;
    for (const int fd : held) {
        char got[16];
        const auto n = recv(fd, got, sizeof got, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(alert.size()) && std::string(got, 7) == alert) ++told;
    }
    EXPECT_GE(told, 1);
    EXPECT_EQ(timeouts(), 0);
    EXPECT_TRUE(relay.waitForLog("failed: resources are exhausted: the memory budget is spent"));
    for (const int fd : held) close(fd);
    EXPECT_TRUE(waitUntil([&] { return relay.budget().inUse() == 0; }, 5s)) << relay.budget().inUse();
    const auto paid = pay("after the crowd");
    EXPECT_EQ(paid.output, "after the crowd") << relay.log();
}

// A client that ends its stream (close_notify) after its request, reads the whole
// response and then resets has had it all: the kernel's count of the bytes acknowledged,
// against what the session wrote, says so once the reset has emptied the send queue, and
// the response is not logged as cut off.
TEST_F(TlsInProcess, AWholeResponseToAClientThatEndedItsStreamAndThenResetIsNotCutOff) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), certs.cert("client").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), certs.key("client").c_str(), SSL_FILETYPE_PEM), 1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int fd = openConnection(relay.httpPort());
        ASSERT_GE(fd, 0);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        const std::string body(48 * 1024, 'r');
        const auto request = fmt::format("POST /pay HTTP/1.1\r\nHost: relay\r\nContent-Length: {}\r\n\r\n{}",
                                         body.size(), body);
        ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        SSL_shutdown(ssl.get());  // the end of the client's stream, and of its TCP stream
        shutdown(fd, SHUT_WR);
        std::string got;
        char chunk[16384];
        const auto bound = std::chrono::steady_clock::now() + 20s;
        while (got.find("\r\n\r\n") == std::string::npos ||
               got.size() < got.find("\r\n\r\n") + 4 + body.size()) {
            // Each segment acknowledged as it comes, as the reset below would otherwise
            // take a delayed acknowledgement with it.
            const int quick = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
            const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (n <= 0 || std::chrono::steady_clock::now() > bound) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        ASSERT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got.substr(0, 200);
        ASSERT_EQ(got.size(), got.find("\r\n\r\n") + 4 + body.size());
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
        EXPECT_TRUE(waitUntil([&] { return relay.control().connections() == 0; }, 10s));
    }
    EXPECT_EQ(relay.log().find("cut off"), std::string::npos) << relay.log();
}

}  // namespace
