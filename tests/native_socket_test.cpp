#include "net/native_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/listen_socket.hpp"

namespace relay::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A listener on a port of the kernel's choosing, and a connection to it from each side.
struct NativeSocket : testing::Test {
    asio::io_context loop;
    tcp::acceptor ln{loop};
    unsigned short port = 0;
    void SetUp() override {
        ASSERT_FALSE(listenOn(ln, 0));
        port = ln.local_endpoint().port();
    }
    tcp::endpoint here() const { return {asio::ip::address_v4::loopback(), port}; }
};

// The dual-stack listener sees an IPv4 peer as its mapped IPv6 address.
bool sameEnd(const tcp::endpoint& a, const tcp::endpoint& b) {
    return unmapped(a.address()) == unmapped(b.address()) && a.port() == b.port();
}

bool kernelNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool closedOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Each way a socket of an exchange is made: the kernel holds it non-blocking and closed on
// exec, and Asio knows it non-blocking (so it makes no call of its own to switch it).
struct Made {
    const char* name;
    std::function<int(NativeSocket&, tcp::socket& keep, tcp::socket& other)> make;
};
void PrintTo(const Made& m, std::ostream* out) { *out << m.name; }

class MadeSocket : public NativeSocket, public testing::WithParamInterface<Made> {};

TEST_P(MadeSocket, IsNonBlockingAndClosedOnExecAndAsioKnowsIt) {
    tcp::socket keep(loop), other(loop);
    const int fd = GetParam().make(*this, keep, other);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(kernelNonBlocking(fd));
    EXPECT_TRUE(closedOnExec(fd));
}

INSTANTIATE_TEST_SUITE_P(
    NativeSocket, MadeSocket,
    testing::Values(
        Made{"listener",
             [](NativeSocket& l, tcp::socket&, tcp::socket&) {
                 EXPECT_TRUE(l.ln.native_non_blocking());
                 return l.ln.native_handle();
             }},
        Made{"opened",
             [](NativeSocket&, tcp::socket& keep, tcp::socket&) {
                 EXPECT_FALSE(openSocket(keep, tcp::v4()));
                 EXPECT_TRUE(keep.native_non_blocking());
                 return keep.native_handle();
             }},
        Made{"accepted",
             [](NativeSocket& l, tcp::socket& keep, tcp::socket& other) {
                 other.connect(l.here());
                 tcp::endpoint peer;
                 EXPECT_FALSE(acceptWaiting(l.ln, keep, peer));
                 EXPECT_TRUE(sameEnd(peer, other.local_endpoint()));
                 EXPECT_TRUE(keep.native_non_blocking());
                 return keep.native_handle();
             }}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty queue answers at once; a connection that came is taken, and carries its bytes
// both ways through Asio's own operations; the queue is empty again after it.
TEST_F(NativeSocket, AcceptWaitingTakesWhatIsQueuedAndNothingElse) {
    tcp::socket rConn(loop);
    tcp::endpoint peer;
    EXPECT_EQ(acceptWaiting(ln, rConn, peer), asio::error::would_block);
    EXPECT_FALSE(rConn.is_open());

    tcp::socket client(loop);
    client.connect(here());
    asio::write(client, asio::buffer(std::string("reply")));
    client.shutdown(tcp::socket::shutdown_send);
    ASSERT_FALSE(acceptWaiting(ln, rConn, peer));
    EXPECT_TRUE(sameEnd(peer, client.local_endpoint()));
    EXPECT_EQ(acceptWaiting(ln, *std::make_unique<tcp::socket>(loop), peer),
              asio::error::would_block);

    std::string got;
    error_code readError;
    asio::async_read(rConn, asio::dynamic_buffer(got),
                     [&](const error_code& ec, std::size_t) { readError = ec; });
    loop.run_for(5s);
    EXPECT_EQ(readError, asio::error::eof);
    EXPECT_EQ(got, "reply");
}

// A read on such a socket with nothing to read waits in the loop, not in the kernel: the
// loop goes on to run a timer meanwhile.
TEST_F(NativeSocket, AReadWithNothingToReadLeavesTheLoopFree) {
    tcp::socket conn(loop);
    ASSERT_FALSE(openSocket(conn, tcp::v4()));
    // A blocking one would hold the loop in the kernel's read for good.
    ASSERT_TRUE(kernelNonBlocking(conn.native_handle()));
    conn.connect(here());
    std::array<char, 16> buffer;
    bool readEnded = false;
    conn.async_read_some(asio::buffer(buffer), [&](const error_code&, std::size_t) { readEnded = true; });
    asio::steady_timer timer(loop, 50ms);
    bool timerRan = false;
    timer.async_wait([&](const error_code&) {
        timerRan = true;
        conn.close();
    });
    loop.run_for(5s);
    EXPECT_TRUE(timerRan);
    EXPECT_TRUE(readEnded);
}

// The connect that asks again before it waits: each way a connect ends, as async_connect
// would have ended it.
struct ConnectCase {
    const char* name;
    bool listening;
    error_code expected;
};
void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class AsyncConnect : public NativeSocket, public testing::WithParamInterface<ConnectCase> {};

TEST_P(AsyncConnect, EndsAsTheKernelSays) {
    const auto& c = GetParam();
    if (!c.listening) ln.close();
    tcp::socket conn(loop);
    ASSERT_FALSE(openSocket(conn, tcp::v4()));
    std::optional<error_code> result;
    asyncConnect(conn, here(), [&](const error_code& ec) { result = ec; });
    // Never from within the call: the caller's frame is not yet waiting for it.
    EXPECT_FALSE(result);
    loop.run_for(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
    if (c.listening) {
        tcp::socket rConn(loop);
        tcp::endpoint peer;
        EXPECT_FALSE(acceptWaiting(ln, rConn, peer));
        EXPECT_TRUE(sameEnd(peer, conn.local_endpoint()));
    }
    // Asked at once, a connect that has ended tells how (over loopback it mostly has).
    tcp::socket asked(loop);
    ASSERT_FALSE(openSocket(asked, tcp::v4()));
    error_code now;
    if (connectNow(asked, here(), now)) {
        EXPECT_EQ(now, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(NativeSocket, AsyncConnect,
                         testing::Values(ConnectCase{"listening", true, {}},
                                         ConnectCase{"nothingListens", false,
                                                     asio::error::connection_refused}),
                         [](const auto& info) { return std::string(info.param.name); });

// A listener whose queue is full drops the handshake: the connect waits for writability,
// ends when the kernel's retry is let in, and a cancellation ends the wait.
struct NativeSocketFullQueue : testing::Test {
    asio::io_context loop;
    tcp::acceptor ln{loop, tcp::v4()};
    tcp::socket first{loop};
    void SetUp() override {
        ln.bind({asio::ip::address_v4::loopback(), 0});
        ln.listen(0);  // room for one connection in the queue
        first.connect(ln.local_endpoint());
    }
};

TEST_F(NativeSocketFullQueue, AConnectThatMustWaitEndsWhenTheListenerTakesIt) {
    tcp::socket conn(loop);
    ASSERT_FALSE(openSocket(conn, tcp::v4()));
    error_code now;
    EXPECT_FALSE(connectNow(conn, ln.local_endpoint(), now)) << now.message();
    std::optional<error_code> result;
    asyncConnect(conn, ln.local_endpoint(), [&](const error_code& ec) { result = ec; });
    loop.run_for(100ms);
    EXPECT_FALSE(result) << "the handshake was dropped, so the connect cannot have ended";
    ln.accept().close();  // the queue has room again for the kernel's retry (about 1 s)
    loop.run_for(10s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

TEST_F(NativeSocketFullQueue, AConnectThatMustWaitFailsWhenTheListenerGoes) {
    tcp::socket conn(loop);
    ASSERT_FALSE(openSocket(conn, tcp::v4()));
    std::optional<error_code> result;
    asyncConnect(conn, ln.local_endpoint(), [&](const error_code& ec) { result = ec; });
    loop.run_for(100ms);
    EXPECT_FALSE(result);
    ln.close();  // the kernel's retry meets nothing listening
    loop.run_for(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::connection_refused);
}

TEST_F(NativeSocketFullQueue, ACancelledWaitEndsTheConnect) {
    tcp::socket conn(loop);
    ASSERT_FALSE(openSocket(conn, tcp::v4()));
    asio::cancellation_signal cancel;
    std::optional<error_code> result;
    asyncConnect(conn, ln.local_endpoint(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](const error_code& ec) { result = ec; }));
    loop.run_for(50ms);
    EXPECT_FALSE(result);
    cancel.emit(asio::cancellation_type::terminal);
    loop.run_for(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::operation_aborted);
}

// A receive that never waits: each state the far end can leave the stream in.
struct ReceiveCase {
    const char* name;
    std::function<void(tcp::socket& far)> leave;
    std::string bytes;
    error_code expected;
};
void PrintTo(const ReceiveCase& c, std::ostream* out) { *out << c.name; }

class ReceiveNow : public NativeSocket, public testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveNow, TakesWhatHasComeAndSaysWhatElse) {
    const auto& c = GetParam();
    tcp::socket conn(loop);
    ASSERT_FALSE(openSocket(conn, tcp::v4()));
    conn.connect(here());
    tcp::socket far = ln.accept();
    c.leave(far);
    // The far end's bytes or close cross loopback within the call that sent them.
    std::array<char, 64> room;
    error_code ec;
    const auto n = receiveNow(conn, asio::buffer(room), ec);
    EXPECT_EQ(std::string(room.data(), n), c.bytes);
    if (!c.bytes.empty()) {
        EXPECT_FALSE(ec);
        receiveNow(conn, asio::buffer(room), ec);  // what follows the bytes
    }
    EXPECT_EQ(ec, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    NativeSocket, ReceiveNow,
    testing::Values(
        ReceiveCase{"nothingYet", [](tcp::socket&) {}, "", asio::error::would_block},
        ReceiveCase{"bytesThenNothing",
                    [](tcp::socket& far) { asio::write(far, asio::buffer(std::string("reply"))); },
                    "reply", asio::error::would_block},
        ReceiveCase{"bytesThenTheEnd",
                    [](tcp::socket& far) {
                        asio::write(far, asio::buffer(std::string("reply")));
                        far.close();
                    },
                    "reply", asio::error::eof},
        ReceiveCase{"theEnd", [](tcp::socket& far) { far.close(); }, "", asio::error::eof},
        ReceiveCase{"aReset",
                    [](tcp::socket& far) {
                        far.set_option(asio::socket_base::linger(true, 0));
                        far.close();
                    },
                    "", asio::error::connection_reset}),
    [](const auto& info) { return std::string(info.param.name); });

// A send that never waits takes what the kernel takes, and says would_block once the far
// end's window and this socket's buffer are full.
TEST_F(NativeSocket, SendNowStopsWhereTheKernelDoes) {
    tcp::socket conn(loop);
    ASSERT_FALSE(openSocket(conn, tcp::v4()));
    conn.set_option(asio::socket_base::send_buffer_size(4096));
    conn.connect(here());
    tcp::socket far = ln.accept();
    far.set_option(asio::socket_base::receive_buffer_size(4096));
    const std::string bytes(64, 'x');
    error_code ec;
    EXPECT_EQ(sendNow(conn, asio::buffer(bytes), ec), bytes.size());
    EXPECT_FALSE(ec);
    const std::string block(64 * 1024, 'y');
    std::size_t total = bytes.size();
    for (int i = 0; i < 1000 && !ec; ++i) total += sendNow(conn, asio::buffer(block), ec);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_LT(total, 64 * block.size()) << "the far end reads nothing: the kernel must stop it";
    far.close();
}

}  // namespace
}  // namespace relay::net
