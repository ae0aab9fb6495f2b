#include "relay/worker_exchange.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "net/listen_socket.hpp"
#include "net/socket_table.hpp"
#include "support/process.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using boost::system::error_code;

struct SenderCase {
    std::string peer;
    std::string local;
    bool accepted;
};
void PrintTo(const SenderCase& c, std::ostream* out) { *out << c.peer << " to " << c.local; }

class ReplySender : public testing::TestWithParam<SenderCase> {};

// Only this host may hand the relay a reply: loopback, or a peer connecting from the
// very address it reached us on.
TEST_P(ReplySender, IsAcceptedOnlyFromThisHost) {
    const auto& c = GetParam();
    EXPECT_EQ(isThisHost(boost::asio::ip::make_address(c.peer), boost::asio::ip::make_address(c.local)),
              c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    WorkerExchange, ReplySender,
    testing::Values(SenderCase{"127.0.0.1", "127.0.0.1", true},
                    SenderCase{"127.8.9.10", "127.0.0.1", true},
                    SenderCase{"::1", "::1", true},
                    SenderCase{"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
                    SenderCase{"10.1.2.3", "10.1.2.3", true},
                    SenderCase{"::ffff:10.1.2.3", "10.1.2.3", true},
                    SenderCase{"10.1.2.4", "10.1.2.3", false},
                    SenderCase{"::ffff:192.168.1.9", "::ffff:10.1.2.3", false},
                    SenderCase{"fe80::1", "fe80::2", false},
                    SenderCase{"10.1.2.3", "0.0.0.0", false}));

TEST(WorkerExchange, PortsOutsideTheTcpRangeAreInvalid) {
    for (const std::int64_t port : {-1LL, 0LL, 65536LL, 1LL << 32}) EXPECT_FALSE(isValidPort(port));
    for (const std::int64_t port : {1LL, 8080LL, 65535LL}) EXPECT_TRUE(isValidPort(port));
}

// A loopback listener whose accept queue is full: a further connect stays unanswered.
class StuckWorker {
public:
    StuckWorker() : listener_(0) {
        if (listener_.fd < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener_.port);
        // Connects until one is left unanswered (a handful at most).
        for (int i = 0; i < 8 && !full_; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd wait{fd, POLLOUT, 0};
            full_ = poll(&wait, 1, 200) == 0;
            clients_.push_back(fd);
        }
    }
    ~StuckWorker() {
        for (int fd : clients_) close(fd);
    }
    StuckWorker(const StuckWorker&) = delete;
    StuckWorker& operator=(const StuckWorker&) = delete;

    bool full() const { return full_; }
    unsigned short port() const { return listener_.port; }

private:
    testing_support::LoopbackListener listener_;
    bool full_ = false;
    std::vector<int> clients_;
};

class SendToStuckWorker : public testing::TestWithParam<std::chrono::milliseconds> {};

// Whatever the bound, even one already past, a worker that never answers the connect
// cannot hold the send: it ends within the bound, and nothing reached the worker.
TEST_P(SendToStuckWorker, EndsWithinTheBound) {
    const auto bound = GetParam();
    StuckWorker worker;
    ASSERT_TRUE(worker.full());
    boost::asio::io_context io(1);
    tcp::socket conn(io);
    // Outlives the coroutine, which runs after co_spawn returns.
    const std::string body = "pay";
    std::optional<SendResult> result;
    ConnectFailure failure;
    boost::asio::co_spawn(io, sendRequest(conn, worker.port(), body, bound, false, &failure),
                          [&](std::exception_ptr, SendResult r) { result = r; });
    io.run_for(std::max(bound, std::chrono::milliseconds(0)) + 2s);
    ASSERT_TRUE(result) << "still connecting after the bound";
    EXPECT_EQ(*result, SendResult::notConnected);
    // The request's time went on the connect: it is not tried on another worker.
    EXPECT_TRUE(failure.timedOut) << failure.reason;
    EXPECT_EQ(failure.reason, "connect timed out");
}

INSTANTIATE_TEST_SUITE_P(WorkerExchange, SendToStuckWorker, testing::Values(300ms, 0ms, -1000ms));

struct BoundCase {
    const char* name;
    std::chrono::milliseconds bound;  // from the start of the operation
    // What the operation ends with on its own, at once; nothing: it waits far longer
    // than any bound here.
    std::optional<error_code> ownError;
    error_code expected;
};
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class BoundOutcome : public testing::TestWithParam<BoundCase> {};

boost::asio::awaitable<error_code> runWithin(std::chrono::milliseconds bound,
                                             std::optional<error_code> ownError) {
    const auto executor = co_await boost::asio::this_coro::executor;
    Expiry expiry(executor, std::chrono::steady_clock::now() + bound);
    if (ownError) {
        auto [ec] = co_await expiry.within(boost::asio::deferred.values(*ownError));
        co_return ec;
    }
    boost::asio::steady_timer longWait(executor, 1h);
    auto [ec] = co_await expiry.within(longWait.async_wait(boost::asio::deferred));
    co_return ec;
}

// The collector takes only Error::boundPassed for the end of its reply wait: a kernel's
// time-out on the reply connection (ETIMEDOUT) is a read that failed, and must reach it
// as timed_out, not as the bound.
TEST_P(BoundOutcome, OnlyTheBoundGivesBoundPassed) {
    const auto& c = GetParam();
    boost::asio::io_context io(1);
    std::optional<error_code> result;
    boost::asio::co_spawn(io, runWithin(c.bound, c.ownError),
                          [&result](std::exception_ptr, error_code ec) { result = ec; });
    io.run_for(5s);
    ASSERT_TRUE(result) << "still waiting after the bound";
    EXPECT_EQ(*result, c.expected) << result->message();
    // As the collector compares.
    EXPECT_EQ(*result == Error::boundPassed, c.expected == Error::boundPassed);
}

INSTANTIATE_TEST_SUITE_P(
    WorkerExchange, BoundOutcome,
    testing::Values(BoundCase{"kernel time-out within the bound", 3600s,
                              error_code(boost::asio::error::timed_out),
                              boost::asio::error::timed_out},
                    BoundCase{"end of stream within the bound", 3600s,
                              error_code(boost::asio::error::eof), boost::asio::error::eof},
                    BoundCase{"bound passing during the wait", 50ms, std::nullopt,
                              Error::boundPassed},
                    BoundCase{"bound passed before the operation could start", -1s,
                              std::nullopt, Error::boundPassed}));

// With no worker listening, a connect from a port equal to its destination meets itself
// (TCP simultaneous open): the kernel can pick such a local port for a worker port in its
// outgoing range. That is no worker, so nothing was sent.
// A payment's connection is reset, never ended cleanly, until the payment is whole: a
// socket destroyed part way through its send (an exception unwinding the exchange) must
// still leave the worker a broken stream. Asio turns off a linger it set itself as it
// destroys the socket; the one set for the payment must hold. Once the payment is whole,
// a close ends the connection cleanly.
struct LingerCase {
    const char* name;
    bool resetUntilWhole;
    bool expectReset;
};
void PrintTo(const LingerCase& c, std::ostream* out) { *out << c.name; }
class PaymentConnectionEnd : public testing::TestWithParam<LingerCase> {};

TEST_P(PaymentConnectionEnd, IsAResetUntilThePaymentIsWhole) {
    boost::asio::io_context io;
    testing_support::LoopbackListener worker(8);
    ASSERT_GE(worker.fd, 0);
    std::optional<boost::asio::ip::tcp::socket> conn(std::in_place, io);
    conn->connect({boost::asio::ip::address_v4::loopback(), worker.port});
    resetOnClose(*conn, GetParam().resetUntilWhole);
    const int accepted = accept(worker.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const std::string part = "payment pa";
    ASSERT_EQ(::send(conn->native_handle(), part.data(), part.size(), 0),
              static_cast<ssize_t>(part.size()));
    conn.reset();  // destroyed, not closed: as an exception unwinding the exchange does
    char got[64];
    ASSERT_EQ(recv(accepted, got, sizeof got, 0), static_cast<ssize_t>(part.size()));
    const auto end = recv(accepted, got, sizeof got, 0);
    if (GetParam().expectReset) {
        EXPECT_EQ(end, -1);
        EXPECT_EQ(errno, ECONNRESET);
    } else {
        EXPECT_EQ(end, 0);
    }
    close(accepted);
}

INSTANTIATE_TEST_SUITE_P(WorkerExchange, PaymentConnectionEnd,
                         testing::Values(LingerCase{"BeforeThePaymentIsWhole", true, true},
                                         LingerCase{"OnceItIsWhole", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorkerExchange, AConnectionToItselfIsNoWorker) {
    boost::asio::io_context io(1);
    tcp::socket conn(io);
    // A free port, then the connecting socket bound to it, as the kernel might bind it.
    std::uint16_t p = 0;
    {
        tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        p = probe.local_endpoint().port();
    }
    conn.open(tcp::v4());
    conn.set_option(tcp::socket::reuse_address(true));
    conn.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), p));
    const std::string body = "pay";  // outlives the coroutine
    std::optional<SendResult> result;
    boost::asio::co_spawn(io, sendRequest(conn, p, body, 2s, /*mayReachItself=*/true),
                          [&](std::exception_ptr, SendResult r) { result = r; });
    io.run_for(3s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, SendResult::notConnected);
}


// A reply port with one payment connection to a worker, as an exchange has them after
// the send: the gate's checks run against real sockets.
class ReplyGateTest : public testing::Test {
protected:
    void SetUp() override {
        begin(0);
        // As in an exchange, the accept waits before anything can come.
        io.run_for(20ms);
    }

    // As an exchange does it: the reply port is accepted on before the payment goes out,
    // and the payment's connection is watched once it has; `steps` of the loop's own work
    // run between the two, as the send's do.
    void begin(int steps, bool watched = true) {
        ASSERT_FALSE(net::listenOn(ln, 0));
        gate.refused = [this](Refusal why, const tcp::endpoint&, std::optional<std::uint32_t>) {
            refusals.push_back(why);
        };
        arrivals = std::make_shared<ReplyArrivals>(io.get_executor());
        arrivals->start(ln, gate);
        for (int step = 0; step < steps; ++step) io.poll_one();
        tcp::acceptor worker(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        tcp::socket conn(io);
        conn.connect(worker.local_endpoint());
        workerEnd.emplace(worker.accept());
        endRequest(conn);
        request = std::make_shared<RequestEnd>(std::move(conn), ln);
        if (watched) request->watch();
        gate.request = request.get();
    }
    void TearDown() override {
        arrivals->stop();
        request->end();
        io.restart();
        io.run_for(50ms);
    }

    // A connection to the reply port that writes `bytes` and, with `close`, closes.
    int sendToReplyPort(const std::string& bytes, bool close) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(ln.local_endpoint().port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        if (close) {
            ::close(fd);
            return -1;
        }
        open.push_back(fd);
        return fd;
    }

    // Waits for the next connection that passes, or until `bound` passes; what it took.
    std::optional<std::string> accepted(std::chrono::milliseconds bound) {
        tcp::socket rConn(io);
        std::optional<error_code> result;
        std::optional<std::uint32_t> owner;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                Expiry expiry(co_await boost::asio::this_coro::executor,
                              std::chrono::steady_clock::now() + bound);
                result = co_await arrivals->next(rConn, owner, expiry);
            },
            boost::asio::detached);
        io.restart();
        while (!result && io.run_one_for(bound + 1s) > 0) {
        }
        if (!result || *result) return std::nullopt;
        std::string bytes(64, '\0');
        error_code ec;
        const auto n = rConn.read_some(boost::asio::buffer(bytes), ec);
        bytes.resize(n);
        return bytes;
    }

    ~ReplyGateTest() override {
        for (const int fd : open) ::close(fd);
    }

    boost::asio::io_context io{1};
    tcp::acceptor ln{io};
    std::optional<tcp::socket> workerEnd;
    std::shared_ptr<RequestEnd> request;
    ReplyGate gate;
    std::shared_ptr<ReplyArrivals> arrivals;
    std::vector<Refusal> refusals;
    std::vector<int> open;
};

// Where the worker closes before it replies, whatever reaches the reply port before that
// close answers someone else; the reply after it is taken.
TEST_F(ReplyGateTest, BeforeTheReceiptNothingIsTakenForTheReply) {
    gate.requireReceipt = true;
    sendToReplyPort("stray", true);
    EXPECT_EQ(accepted(200ms), std::nullopt);
    EXPECT_EQ(refusals, std::vector<Refusal>{Refusal::beforeReceipt});
    EXPECT_FALSE(request->receipt());
    workerEnd->close();
    sendToReplyPort("reply", true);
    EXPECT_EQ(accepted(2s), "reply");
    EXPECT_TRUE(request->receipt());
}

// A reply connection that comes while the loop has not been told of the worker's close,
// which the kernel already holds, is in doubt: the loop hears of what became ready between
// two of its looks in no set order. Here the loop is never told of the close (its watch is
// not started), which is how such a connection looks to the gate.
class InDoubt : public ReplyGateTest {
protected:
    void SetUp() override {
        begin(0, /*watched=*/false);
        gate.requireReceipt = true;
        workerEnd->close();
    }
};

// No other reply connection within the settle: it was the reply.
TEST_F(InDoubt, IsTakenWhenNoOtherFollows) {
    gate.settle = 50ms;
    sendToReplyPort("reply", true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(accepted(2s), "reply");
    EXPECT_GE(std::chrono::steady_clock::now() - start, gate.settle);
    EXPECT_EQ(refusals, std::vector<Refusal>{});
}

// Of two in doubt, the earlier came before the later, so before the close.
TEST_F(InDoubt, TheEarlierOfTwoIsAStrays) {
    gate.settle = 50ms;
    sendToReplyPort("stray", true);
    sendToReplyPort("reply", true);
    EXPECT_EQ(accepted(2s), "reply");
    EXPECT_EQ(refusals, std::vector<Refusal>{Refusal::beforeReceipt});
}

// The worker's own socket tells whether its process has closed the payment's connection,
// whether or not the close has reached the relay: not before the worker has accepted it,
// nor while it holds it; once it has closed it, yes.
TEST(WorkerExchange, TheWorkersCloseIsSeenOnItsOwnSocket) {
    if (!net::socketTableReadable()) GTEST_SKIP() << "the kernel's socket table cannot be read";
    boost::asio::io_context io{1};
    tcp::acceptor ln(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::acceptor worker(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket conn(io);
    conn.connect(worker.local_endpoint());
    endRequest(conn);
    auto request = std::make_shared<RequestEnd>(std::move(conn), ln);
    EXPECT_FALSE(request->closedByWorker()) << "not yet accepted";
    auto workerEnd = worker.accept();
    EXPECT_FALSE(request->closedByWorker()) << "held";
    workerEnd.close();
    EXPECT_TRUE(request->closedByWorker()) << "closed";
    request->end();
}

// The receipt seen by the watch, with no reply connection about, is what teaches that the
// worker closes first; a reply connection already waiting when it closes teaches nothing.
TEST_F(ReplyGateTest, TheReceiptBeforeAnyReplyIsTold) {
    workerEnd->close();
    io.restart();
    io.run_for(100ms);
    EXPECT_TRUE(request->receipt());
    EXPECT_TRUE(request->receiptBeforeAnyReply());
}

TEST_F(ReplyGateTest, AReplyAlreadyWaitingAtTheReceiptTeachesNothing) {
    sendToReplyPort("reply", true);
    workerEnd->close();
    io.restart();
    io.run_for(100ms);
    EXPECT_TRUE(request->receipt());
    EXPECT_FALSE(request->receiptBeforeAnyReply());
}

// A socket of another user than the worker's is a forger's; one whose process has already
// closed it tells no owner, and passes on the other checks alone.
TEST_F(ReplyGateTest, AnotherUsersSocketIsRefusedAnOwnerlessOneTaken) {
    if (!net::socketTableReadable()) GTEST_SKIP() << "the kernel's socket table cannot be read";
    gate.workerUid = geteuid() + 1;
    sendToReplyPort("forged", false);
    EXPECT_EQ(accepted(200ms), std::nullopt);
    EXPECT_EQ(refusals, std::vector<Refusal>{Refusal::foreignUser});
    sendToReplyPort("closed", true);
    EXPECT_EQ(accepted(2s), "closed");
    gate.workerUid = geteuid();
    sendToReplyPort("own", false);
    EXPECT_EQ(accepted(2s), "own");
}

// However the loop's work falls around them, a reply after the worker's close is taken and
// one the loop takes in while the worker still holds the payment is refused. (A stray's
// reply and the close that both come between two looks of the loop reach the loop in no
// set order: the InDoubt cases take that up.)
struct OrderCase {
    int stepsBeforeTheSend;  // of the loop's work, between the first accept and the send
    int stepsAfterTheSend;   // and between the send and the worker's close
};

class ReceiptOrder : public ReplyGateTest, public testing::WithParamInterface<OrderCase> {
protected:
    void SetUp() override {
        begin(GetParam().stepsBeforeTheSend);
        gate.requireReceipt = true;
        for (int step = 0; step < GetParam().stepsAfterTheSend; ++step) io.poll_one();
    }

    // Runs the loop until a connection has been turned away, within `bound`.
    bool refusedWithin(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        io.restart();
        while (refusals.empty() && std::chrono::steady_clock::now() < until) io.run_for(5ms);
        return !refusals.empty();
    }
};

TEST_P(ReceiptOrder, AReplyAfterTheCloseIsTaken) {
    workerEnd->close();
    sendToReplyPort("reply", true);
    EXPECT_EQ(accepted(2s), "reply");
    EXPECT_EQ(refusals, std::vector<Refusal>{});
}

TEST_P(ReceiptOrder, AConnectionWhileTheWorkerHoldsThePaymentIsRefused) {
    sendToReplyPort("stray", true);
    ASSERT_TRUE(refusedWithin(2s));
    workerEnd->close();
    sendToReplyPort("reply", true);
    EXPECT_EQ(accepted(2s), "reply");
    EXPECT_EQ(refusals, std::vector<Refusal>{Refusal::beforeReceipt});
}

// The worker closes and replies while the loop is still turning the stray away: its
// reply, queued before the loop has been told of the close, waits for that news.
TEST_P(ReceiptOrder, AReplyQueuedWhileAStrayIsTurnedAwayWaitsForTheClose) {
    const auto refuse = gate.refused;
    gate.refused = [&](Refusal why, const tcp::endpoint& peer, std::optional<std::uint32_t> uid) {
        refuse(why, peer, uid);
        if (!workerEnd->is_open()) return;
        workerEnd->close();
        sendToReplyPort("reply", true);
    };
    sendToReplyPort("stray", true);
    EXPECT_EQ(accepted(2s), "reply");
    EXPECT_EQ(refusals, std::vector<Refusal>{Refusal::beforeReceipt});
}

std::vector<OrderCase> everyInterleaving() {
    std::vector<OrderCase> cases;
    for (int before = 0; before <= 4; ++before) {
        for (int after = 0; after <= 4; ++after) cases.push_back({before, after});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(WorkerExchange, ReceiptOrder, testing::ValuesIn(everyInterleaving()),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                             return "Steps" + std::to_string(info.param.stepsBeforeTheSend) +
                                    "Then" + std::to_string(info.param.stepsAfterTheSend);
                         });

}  // namespace
}  // namespace relay
