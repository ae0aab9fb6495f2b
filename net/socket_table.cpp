#include "net/socket_table.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace relay::net {
namespace {

int openDiagSocket() {
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
}

// One netlink socket for the process, opened at the first lookup (at start-up) and kept,
// so that it is among what the process holds from its start. A lookup is two system
// calls under a lock that nothing else takes.
class DiagSocket {
public:
    DiagSocket() : fd_(openDiagSocket()) {}
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;
    int fd() const { return fd_; }
    std::uint32_t nextSequence() { return ++sequence_; }

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

DiagSocket& diagSocket() {
    static DiagSocket socket;
    return socket;
}

std::mutex& diagLock() {
    static std::mutex lock;
    return lock;
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

void put(const Endpoint& endpoint, __be32* address, __be16& port) {
    std::memcpy(address, endpoint.address, endpoint.v6 ? 16 : 4);
    port = htons(endpoint.port);
}

// Sends a TCP request to the kernel, its length, type and cookies filled in here.
bool sendToKernel(int fd, Request& request) {
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof request);
}

// One exact lookup on the netlink socket `fd`: the socket whose own end is `own` and whose
// far end is `far`, or, with no established one, the listener that would take a
// connection to `own`. The kernel finds it in its hash tables, as for a connection, so a
// lookup costs the same however many sockets the host has.
LookupResult lookUpOn(int fd, std::uint32_t sequence, const Endpoint& own, const Endpoint& far,
                      bool wantListener) {
    Request request{};
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = own.v6 ? AF_INET6 : AF_INET;
    request.body.idiag_states = ~0U;
    put(own, request.body.id.idiag_src, request.body.id.idiag_sport);
    put(far, request.body.id.idiag_dst, request.body.id.idiag_dport);
    if (!sendToKernel(fd, request)) return {};
    // The kernel has answered by the time the request returns; an answer to an earlier
    // request that was never read is skipped by its sequence number.
    alignas(nlmsghdr) std::array<char, 1024> buffer;
    for (int reads = 0; reads < 8; ++reads) {
        const auto got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        auto remaining = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
             NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof *error)) return {};
                return LookupResult{error->error == -ENOENT ? Lookup::gone : Lookup::unavailable,
                                    {}};
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return {};
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            const bool listening = found->idiag_state == TCP_LISTEN;
            // A closed socket's owner reads as root: it is no one's now.
            if (listening != wantListener || found->idiag_inode == 0) {
                return LookupResult{Lookup::gone, {}, found->idiag_state};
            }
            return LookupResult{Lookup::found, SocketOwner{found->idiag_uid, found->idiag_inode},
                                found->idiag_state};
        }
    }
    return {};
}

LookupResult lookUp(const Endpoint& own, const Endpoint& far, bool wantListener) {
    const std::lock_guard lock(diagLock());
    auto& socket = diagSocket();
    if (socket.fd() < 0) return {};
    return lookUpOn(socket.fd(), socket.nextSequence(), own, far, wantListener);
}

// 127.0.0.1:`port`, where the relay connects to its workers.
Endpoint loopbackOn(std::uint16_t port) {
    Endpoint loopback;
    const std::uint8_t address[4] = {127, 0, 0, 1};
    std::memcpy(loopback.address, address, 4);
    loopback.port = port;
    return loopback;
}

}  // namespace

ListenerTable::ListenerTable(std::span<const std::int64_t> ports) : fd_(openDiagSocket()) {
    for (const auto port : ports) {
        if (port >= 1 && port <= 65535) ports_.push_back(static_cast<std::uint16_t>(port));
    }
    std::sort(ports_.begin(), ports_.end());
    ports_.erase(std::unique(ports_.begin(), ports_.end()), ports_.end());
}

ListenerTable::~ListenerTable() {
    if (fd_ >= 0) ::close(fd_);
}

bool ListenerTable::read(std::vector<std::uint16_t>& ports) {
    if (fd_ < 0) fd_ = openDiagSocket();
    if (fd_ < 0) return false;
    std::vector<std::uint16_t> found;
    for (const auto port : ports_) {
        const auto listener = lookUpOn(fd_, ++sequence_, loopbackOn(port), Endpoint{}, true);
        if (listener.status == Lookup::unavailable) {
            // Whatever went wrong there (an answer still to come, say), the next read starts
            // on a fresh socket.
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        if (listener.status == Lookup::found) found.push_back(port);
    }
    ports = std::move(found);
    return true;
}

Endpoint endpointOf(const sockaddr_storage& address) {
    Endpoint endpoint;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(endpoint.address, &v4.sin_addr, 4);
        endpoint.port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        endpoint.port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            std::memcpy(endpoint.address, &v6.sin6_addr.s6_addr[12], 4);
        } else {
            endpoint.v6 = true;
            std::memcpy(endpoint.address, &v6.sin6_addr, 16);
        }
    }
    return endpoint;
}

bool closedByItsProcess(const LookupResult& peer) {
    if (peer.status != Lookup::gone) return false;
    switch (peer.state) {
        case 0:  // not in the table at all: closed, and its close acknowledged
        case TCP_FIN_WAIT1:
        case TCP_FIN_WAIT2:
        case TCP_TIME_WAIT:
        case TCP_CLOSE:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
            return true;
        default:  // established or half-closed by us, and not yet accepted
            return false;
    }
}

LookupResult peerOf(const Endpoint& remote, const Endpoint& local) {
    if (remote.v6 != local.v6) return LookupResult{Lookup::gone, {}};
    return lookUp(remote, local, false);
}

LookupResult listenerOn(std::uint16_t port) {
    return lookUp(loopbackOn(port), Endpoint{}, true);
}

bool socketTableReadable() {
    static const bool readable = [] {
        // Asked for a listener of its own: a kernel without the TCP part of the table
        // answers "no such socket" to everything, which must not pass for a readable one.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bool found = false;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(probe, 1) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            found = listenerOn(ntohs(address.sin_port)).status == Lookup::found;
        }
        ::close(probe);
        return found;
    }();
    return readable;
}

}  // namespace relay::net
