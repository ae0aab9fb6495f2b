#include "net/socket_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay::net {
namespace {

// A descriptor closed with the test.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::uint64_t inodeOf(int fd) {
    struct stat info{};
    fstat(fd, &info);
    return info.st_ino;
}

// A listener on every interface, dual-stack, at a port the kernel picks.
int dualStackListener() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return endpointOf(address).port;
}

int connectTo(const char* address, std::uint16_t port) {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage to{};
    socklen_t size;
    if (v6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(to);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        inet_pton(AF_INET6, address, &six.sin6_addr);
        size = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(to);
        four.sin_family = AF_INET;
        four.sin_port = htons(port);
        inet_pton(AF_INET, address, &four.sin_addr);
        size = sizeof four;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The far end of an accepted connection, as the relay looks it up.
LookupResult farEndOf(int accepted) {
    sockaddr_storage peer{}, local{};
    socklen_t size = sizeof peer;
    getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &size);
    size = sizeof local;
    getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &size);
    return peerOf(endpointOf(peer), endpointOf(local));
}

class SocketTable : public testing::Test {
protected:
    void SetUp() override {
        if (!socketTableReadable()) GTEST_SKIP() << "the kernel's socket table cannot be read here";
    }
};

TEST_F(SocketTable, NamesTheListenerOfAPortUntilItCloses) {
    std::optional<Fd> listener(std::in_place, dualStackListener());
    ASSERT_GE(listener->fd, 0);
    const auto port = portOf(listener->fd);
    const auto found = listenerOn(port);
    ASSERT_EQ(found.status, Lookup::found);
    EXPECT_EQ(found.owner.uid, geteuid());
    EXPECT_EQ(found.owner.inode, inodeOf(listener->fd));
    listener.reset();
    EXPECT_EQ(listenerOn(port).status, Lookup::gone);
}

// The relay's reply listener is dual-stack: an IPv4 peer shows as IPv4-mapped, and must be
// looked up as the IPv4 socket it is.
struct PeerCase {
    const char* connectTo;
};
void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.connectTo; }
class PeerOfAConnection : public SocketTable, public testing::WithParamInterface<PeerCase> {};

TEST_P(PeerOfAConnection, IsItsOwnersWhileOpenAndNoOnesOnceClosed) {
    Fd listener(dualStackListener());
    ASSERT_GE(listener.fd, 0);
    std::optional<Fd> peer(std::in_place, connectTo(GetParam().connectTo, portOf(listener.fd)));
    ASSERT_GE(peer->fd, 0);
    Fd accepted(accept(listener.fd, nullptr, nullptr));
    const auto open = farEndOf(accepted.fd);
    ASSERT_EQ(open.status, Lookup::found);
    EXPECT_EQ(open.owner.uid, geteuid());
    EXPECT_EQ(open.owner.inode, inodeOf(peer->fd));
    // Closed by its process, the far end lingers in the table with no owner: it must not
    // read as root's.
    peer.reset();
    EXPECT_EQ(farEndOf(accepted.fd).status, Lookup::gone);
}

INSTANTIATE_TEST_SUITE_P(SocketTable, PeerOfAConnection,
                         testing::Values(PeerCase{"127.0.0.1"}, PeerCase{"::1"}));

// The relay's payment connection as a worker ends it: the relay ends its side, the worker
// reads to the end and closes. Once that close has been acknowledged the worker's socket is
// gone from the table, and the kernel answers a lookup of it with the listener that would
// take a new connection there: that must read as the worker's close, never as a socket the
// worker still holds (a real reply then turned away for coming before its receipt).
TEST_F(SocketTable, AFarEndClosedAndAcknowledgedReadsAsClosedWhileItsListenerListens) {
    Fd listener(dualStackListener());
    ASSERT_GE(listener.fd, 0);
    Fd relaySide(connectTo("127.0.0.1", portOf(listener.fd)));
    ASSERT_GE(relaySide.fd, 0);
    std::optional<Fd> workerSide(std::in_place, accept(listener.fd, nullptr, nullptr));
    ASSERT_TRUE(closedByItsProcess(farEndOf(relaySide.fd)) == false) << "held, not closed";
    shutdown(relaySide.fd, SHUT_WR);
    char scratch[16];
    ASSERT_EQ(recv(workerSide->fd, scratch, sizeof scratch, 0), 0);
    workerSide.reset();
    ASSERT_EQ(recv(relaySide.fd, scratch, sizeof scratch, 0), 0);
    // The worker's socket waits for the relay's acknowledgement, then leaves the table.
    LookupResult far;
    for (int look = 0; look < 1000; ++look) {
        far = farEndOf(relaySide.fd);
        if (far.state != TCP_LAST_ACK) break;
        usleep(1000);
    }
    EXPECT_NE(far.state, TCP_LAST_ACK) << "the close was never acknowledged";
    EXPECT_TRUE(closedByItsProcess(far)) << "status " << static_cast<int>(far.status) << " state "
                                         << static_cast<int>(far.state);
}

// Another user's socket is told apart from ours: the forger of a reply shows its own uid.
TEST_F(SocketTable, TellsAnotherUsersSocket) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Fd listener(dualStackListener());
    ASSERT_GE(listener.fd, 0);
    const auto port = portOf(listener.fd);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        const int fd = connectTo("127.0.0.1", port);
        char done = 0;
        // Held open until the test has looked.
        if (read(ready[0], &done, 1) < 0 || fd < 0) _exit(3);
        _exit(0);
    }
    Fd accepted(accept(listener.fd, nullptr, nullptr));
    const auto found = farEndOf(accepted.fd);
    ASSERT_EQ(write(ready[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(found.status, Lookup::found);
    EXPECT_EQ(found.owner.uid, 65534u);
}


// A listener of each kind the relay may meet on a worker port: only those that take a
// connection to 127.0.0.1, where the relay connects to its workers, count as a worker
// listening; and a port counts until its listener closes.
struct ListenerKind {
    const char* name;
    int family;
    const char* address;
    bool v6Only;
    bool takesLoopback;
};
void PrintTo(const ListenerKind& c, std::ostream* out) { *out << c.name; }
class ListenerTableReads : public SocketTable, public testing::WithParamInterface<ListenerKind> {};

// A listener of `kind` on `port`, or on one the kernel picks.
int listenerOf(const ListenerKind& kind, std::uint16_t port = 0) {
    const int fd = ::socket(kind.family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t size;
    if (kind.family == AF_INET6) {
        const int v6Only = kind.v6Only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
        auto& six = reinterpret_cast<sockaddr_in6&>(address);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        inet_pton(AF_INET6, kind.address, &six.sin6_addr);
        size = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(address);
        four.sin_family = AF_INET;
        four.sin_port = htons(port);
        inet_pton(AF_INET, kind.address, &four.sin_addr);
        size = sizeof four;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool listed(ListenerTable& table, std::uint16_t port) {
    std::vector<std::uint16_t> ports;
    EXPECT_TRUE(table.read(ports));
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
    return std::binary_search(ports.begin(), ports.end(), port);
}

TEST_P(ListenerTableReads, ListsAPortWhileSomethingTakesLoopbackConnectionsOnIt) {
    const auto& kind = GetParam();
    std::optional<Fd> listener(std::in_place, listenerOf(kind));
    ASSERT_GE(listener->fd, 0) << "cannot listen on " << kind.address;
    const auto port = portOf(listener->fd);
    ListenerTable table(std::vector<std::int64_t>{port});
    EXPECT_EQ(listed(table, port), kind.takesLoopback);
    // What the relay's own connect makes of it.
    const int connected = connectTo("127.0.0.1", port);
    EXPECT_EQ(connected >= 0, kind.takesLoopback);
    if (connected >= 0) ::close(connected);
    listener.reset();
    EXPECT_FALSE(listed(table, port));
}

INSTANTIATE_TEST_SUITE_P(
    SocketTable, ListenerTableReads,
    testing::Values(ListenerKind{"Loopback", AF_INET, "127.0.0.1", false, true},
                    ListenerKind{"AnyIPv4", AF_INET, "0.0.0.0", false, true},
                    ListenerKind{"DualStack", AF_INET6, "::", false, true},
                    ListenerKind{"MappedLoopback", AF_INET6, "::ffff:127.0.0.1", false, true},
                    ListenerKind{"IPv6Only", AF_INET6, "::", true, false},
                    ListenerKind{"IPv6Loopback", AF_INET6, "::1", false, false},
                    ListenerKind{"AnotherLoopbackAddress", AF_INET, "127.0.0.2", false, false}),
    [](const auto& info) { return info.param.name; });

const ListenerKind loopback{"", AF_INET, "127.0.0.1", false, true};
const ListenerKind dualStack{"", AF_INET6, "::", false, true};

// Only the table's own ports are looked up: a listener just outside a run of them, on
// either side, is not listed, and one on its first or its last port is, IPv4 or dual-stack.
TEST_F(SocketTable, ListenerTableListsItsOwnPortsAlone) {
    // Five ports in a row, found free below the kernel's range for outgoing ports.
    std::vector<std::unique_ptr<Fd>> listeners;
    std::uint16_t first = 0;
    for (int tries = 0; tries < 50 && first == 0; ++tries) {
        const auto base = static_cast<std::uint16_t>(20001 + (getpid() * 7 + tries * 97) % 9000);
        listeners.clear();
        const std::pair<int, const ListenerKind*> around[] = {{base - 1, &loopback},
                                                              {base, &dualStack},
                                                              {base + 2, &loopback},
                                                              {base + 3, &dualStack}};
        for (const auto& [port, kind] : around) {
            const int fd = listenerOf(*kind, static_cast<std::uint16_t>(port));
            if (fd < 0) break;
            listeners.push_back(std::make_unique<Fd>(fd));
        }
        if (listeners.size() == 4) first = base;
    }
    ASSERT_NE(first, 0) << "no five ports in a row were free";
    // Apart from the run, a port of the table's own that a dual-stack socket listens on.
    Fd apart(listenerOf(dualStack));
    ASSERT_GE(apart.fd, 0);
    const auto apartPort = portOf(apart.fd);
    ListenerTable table(std::vector<std::int64_t>{first, first + 1, first + 2, apartPort});
    std::vector<std::uint16_t> ports;
    ASSERT_TRUE(table.read(ports));
    std::vector<std::uint16_t> expected{first, static_cast<std::uint16_t>(first + 2), apartPort};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ports, expected);
}

// A table of many ports, of listeners of either family: every one of them is read.
TEST_F(SocketTable, ListenerTableReadsEveryListenerOfALongTable) {
    std::vector<std::unique_ptr<Fd>> listeners;
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 400; ++i) {
        listeners.push_back(std::make_unique<Fd>(listenerOf(i % 2 == 0 ? loopback : dualStack)));
        ASSERT_GE(listeners.back()->fd, 0);
        expected.push_back(portOf(listeners.back()->fd));
    }
    ListenerTable table(expected);
    std::vector<std::uint16_t> ports;
    ASSERT_TRUE(table.read(ports));
    for (const auto port : expected) {
        EXPECT_TRUE(
            std::binary_search(ports.begin(), ports.end(), static_cast<std::uint16_t>(port)))
            << port;
    }
}

}  // namespace
}  // namespace relay::net
