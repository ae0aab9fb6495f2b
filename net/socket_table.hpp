#pragma once
// The kernel's table of TCP sockets (NETLINK_SOCK_DIAG), asked one socket at a time: who
// owns the socket at the other end of a loopback connection, and which socket listens on
// a port. Nothing here needs a privilege, and nothing blocks on another process: the
// kernel answers during the request itself.
//
// A socket that its process has closed (a peer that wrote and closed before its
// connection was accepted, say) keeps its place in the table for a while but no longer
// tells its owner: such a socket is `gone`, never taken for root's.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace relay::net {

struct SocketOwner {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // the socket's own identity while it is open
    friend bool operator==(const SocketOwner&, const SocketOwner&) = default;
};

enum class Lookup {
    found,
    gone,         // no such socket, or one that no process holds any more
    unavailable,  // the table cannot be read here (no netlink, a sandbox's filter)
};

struct LookupResult {
    Lookup status = Lookup::unavailable;
    SocketOwner owner;  // when found
    // The socket's TCP state (TCP_ESTABLISHED, TCP_LAST_ACK, ...) when the table holds it,
    // found or gone; 0 when it holds no such socket.
    std::uint8_t state = 0;
};

// Whether the socket at the far end of a connection (peerOf) has been closed by its
// process: it has sent its end of stream, or is no longer in the table. One that its
// process has not yet accepted is not closed, though it is no one's yet either.
bool closedByItsProcess(const LookupResult& peer);

// An IPv4 or IPv6 endpoint as the kernel keys sockets; an IPv4-mapped IPv6 address is
// looked up as the IPv4 address it maps, as the kernel hashes such connections.
struct Endpoint {
    bool v6 = false;
    std::uint8_t address[16] = {};  // network order; IPv4 in the first four bytes
    std::uint16_t port = 0;         // host order
};
Endpoint endpointOf(const sockaddr_storage& address);

// The socket at the far end of a connection whose two ends are `remote` (the peer as
// this side sees it) and `local` (this side): the peer's own socket, if it is on this
// host and still held by its process.
LookupResult peerOf(const Endpoint& remote, const Endpoint& local);

// The socket that takes connections to 127.0.0.1:`port` now, if any.
LookupResult listenerOn(std::uint16_t port);

// Whether this process can read the table at all; asked once and remembered.
bool socketTableReadable();

// The table of listening sockets, read for the ports it is given: which of them something
// listens on for connections to 127.0.0.1 (a socket bound there or to the wildcard, IPv4,
// or IPv6 dual-stack or at the IPv4-mapped address), where the relay connects to its
// workers. One lookup per port, which the kernel answers from its hash of listeners as it
// would a connection: a few microseconds a port, however many listeners the host has (a
// dump of the whole table took milliseconds on a host with tens of thousands). Its own
// netlink socket, so that a read never waits on the lookups of the exchanges; the kernel
// answers during the calls, never waiting on a process.
class ListenerTable {
public:
  // Ports outside 1 to 65535 are never listed.
  explicit ListenerTable(std::span<const std::int64_t> ports);
  ~ListenerTable();
  ListenerTable(const ListenerTable&) = delete;
  ListenerTable& operator=(const ListenerTable&) = delete;

  // The ports of this table's that something listens on, sorted and each once, into
  // `ports`; false (and `ports` as it was) when the table could not be read.
  bool read(std::vector<std::uint16_t>& ports);

private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint16_t> ports_;  // sorted, each once
};

}  // namespace relay::net
