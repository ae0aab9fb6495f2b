// TLS handshakes against the read limit, in process with short limits: a handshake that
// does not finish is closed like a slow head, and a crowd of them leaves payments served.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
    TlsInProcess() { signal(SIGPIPE, SIG_IGN); }

    Certificates certs;
    std::int64_t workerPort = freeWorkerPort();
    FakeWorker worker{workerPort};
    InProcessRelay relay{{workerPort}, [this] {
                             InProcessLimits limits;
                             limits.metrics = true;
                             limits.tls = relay::net::TlsFiles{certs.cert("server"), certs.key("server"),
                                                               certs.cert("ca")};
                             return limits;
                         }()};

    double timeouts() const {
        const auto text = relay.metrics()->scrape();
        const std::string series = "kestrune_relay_tls_handshake_failures_total{reason=\"timeout\"} ";
        const auto at = text.find(series);
        return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size()));
    }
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

}  // namespace
