#include "net/socket_table.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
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

// One exact lookup: the socket whose own end is `own` and whose far end is `far`, or, with
// no established one, the listener that would take a connection to `own`.
LookupResult lookUp(const Endpoint& own, const Endpoint& far, bool wantListener) {
    const std::lock_guard lock(diagLock());
    auto& socket = diagSocket();
    if (socket.fd() < 0) return {};
    Request request{};
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = socket.nextSequence();
    request.body.sdiag_family = own.v6 ? AF_INET6 : AF_INET;
    request.body.idiag_states = ~0U;
    put(own, request.body.id.idiag_src, request.body.id.idiag_sport);
    put(far, request.body.id.idiag_dst, request.body.id.idiag_dport);
    if (!sendToKernel(socket.fd(), request)) return {};
    // The kernel has answered by the time the request returns; an answer to an earlier
    // request that was never read is skipped by its sequence number.
    alignas(nlmsghdr) std::array<char, 1024> buffer;
    for (int reads = 0; reads < 8; ++reads) {
        const auto got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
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

bool isLoopbackOrAnyV4(const std::uint8_t* address) {
    static constexpr std::uint8_t any[4] = {0, 0, 0, 0};
    static constexpr std::uint8_t loopback[4] = {127, 0, 0, 1};
    return std::memcmp(address, any, 4) == 0 || std::memcmp(address, loopback, 4) == 0;
}

// Whether an IPv6 listener takes IPv4 connections too; a kernel that does not say is
// taken to (the default of a wildcard listener).
bool v6OnlyOf(const nlmsghdr* message) {
    const auto* data = static_cast<const char*>(NLMSG_DATA(message));
    const auto* attribute =
        reinterpret_cast<const rtattr*>(data + NLMSG_ALIGN(sizeof(inet_diag_msg)));
    auto remaining = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
            return *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
        }
    }
    return false;
}

// Whether the listener `found` takes a connection to 127.0.0.1.
bool takesLoopbackV4(const nlmsghdr* message, const inet_diag_msg& found) {
    std::uint8_t address[16];
    std::memcpy(address, found.id.idiag_src, sizeof address);
    if (found.idiag_family == AF_INET) return isLoopbackOrAnyV4(address);
    static constexpr std::uint8_t unspecified[16] = {};
    if (std::memcmp(address, unspecified, 16) == 0) return !v6OnlyOf(message);
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address, mappedPrefix, 12) == 0 && isLoopbackOrAnyV4(address + 12);
}

}  // namespace

ListenerTable::ListenerTable() : fd_(openDiagSocket()) {}

ListenerTable::~ListenerTable() {
    if (fd_ >= 0) ::close(fd_);
}

bool ListenerTable::read(std::vector<std::uint16_t>& ports) {
    if (fd_ < 0) fd_ = openDiagSocket();
    if (fd_ < 0) return false;
    std::vector<std::uint16_t> found;
    if (!dump(false, found) || !dump(true, found)) {
        // A dump cut short may still be running on the socket, and the kernel refuses a
        // second one there: the next read starts on a fresh socket.
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    ports = std::move(found);
    return true;
}

bool ListenerTable::dump(bool v6, std::vector<std::uint16_t>& ports) {
    Request request{};
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.body.sdiag_family = v6 ? AF_INET6 : AF_INET;
    // Listeners only: the kernel then walks its table of listeners and none of the
    // connections, however many the host has.
    request.body.idiag_states = 1U << TCP_LISTEN;
    if (!sendToKernel(fd_, request)) return false;
    // The kernel fills the next part of a dump as each part is read, so the whole table
    // comes without waiting; a short wait covers a kernel that does otherwise. Bounded in
    // reads (a table of a million listeners) and in waits.
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    int waits = 0;
    for (int reads = 0; reads < 65536; ++reads) {
        const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN && waits < 2) {
            ++waits;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) return false;
            continue;
        }
        if (got <= 0) return false;
        auto remaining = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
             NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) return false;
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            if (found->idiag_state == TCP_LISTEN && takesLoopbackV4(message, *found)) {
                ports.push_back(ntohs(found->id.idiag_sport));
            }
        }
    }
    return false;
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
    Endpoint loopback;
    const std::uint8_t address[4] = {127, 0, 0, 1};
    std::memcpy(loopback.address, address, 4);
    loopback.port = port;
    return lookUp(loopback, Endpoint{}, true);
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
