// listener-table: what one read of the kernel's listener table costs on a host with many
// listeners: the relay's read for its worker ports (`ListenerTable`, every 200 ms), beside
// a dump of the whole table of IPv4 and IPv6 listeners (what the relay once read instead).
// Opens N listeners at ports the kernel picks, half on 127.0.0.1 and half on ::1, and K
// "worker" listeners on free ports from 20001 up, every other port (as worker and reply
// ports lie), then times M reads of each.
//
//   listener-table -listeners N [-workers K] [-reads M]
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "net/socket_table.hpp"

namespace {

// A listener on `port` (0: one the kernel picks) at IPv4 or IPv6 loopback; -1 if taken.
int listenOn(bool v6, std::uint16_t port) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t size;
    if (v6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(address);
        six.sin6_family = AF_INET6;
        six.sin6_addr = in6addr_loopback;
        six.sin6_port = htons(port);
        size = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(address);
        four.sin_family = AF_INET;
        four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        four.sin_port = htons(port);
        size = sizeof four;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// One dump of every TCP listener of `family`: how many the kernel sent; -1 on a failure.
long dumpListeners(int fd, int family, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header = {sizeof request, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, sequence, 0};
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1U << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != sizeof request) {
        return -1;
    }
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    long sent = 0;
    for (;;) {
        const auto got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) return -1;
        auto remaining = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
             NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_type == NLMSG_DONE) return sent;
            if (message->nlmsg_type == NLMSG_ERROR) return -1;
            ++sent;
        }
    }
}

// Times `reads` calls of `read`, which says how many ports it found (-1: it failed).
bool timeReads(const char* what, const std::function<long()>& read, int reads) {
    std::vector<double> micros;
    long found = 0;
    for (int i = 0; i < reads; ++i) {
        const auto start = std::chrono::steady_clock::now();
        found = read();
        if (found < 0) {
            std::fprintf(stderr, "listener-table: %s could not be read\n", what);
            return false;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - start)
                             .count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%-24s %6ld listeners   read: median %8.1f us   p90 %8.1f us\n", what, found,
                micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int listeners = 10000;
    int workers = 4;
    int reads = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "-listeners") listeners = std::atoi(argv[i + 1]);
        else if (name == "-workers") workers = std::atoi(argv[i + 1]);
        else if (name == "-reads") reads = std::atoi(argv[i + 1]);
    }
    if (listeners < 0 || workers < 1 || reads < 1) {
        std::fprintf(stderr, "usage: listener-table -listeners N [-workers K] [-reads M]\n");
        return 2;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<int> fds;
    for (int i = 0; i < listeners; ++i) {
        const int fd = listenOn(i % 2 == 1, 0);
        if (fd < 0) {
            std::fprintf(stderr, "listener-table: listener %d failed\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    std::vector<std::int64_t> ours;
    for (int port = 20001; port < 30000 && static_cast<int>(ours.size()) < workers; port += 2) {
        const int fd = listenOn(false, static_cast<std::uint16_t>(port));
        if (fd < 0) continue;
        fds.push_back(fd);
        ours.push_back(port);
    }
    if (ours.empty()) {
        std::fprintf(stderr, "listener-table: no free port from 20001 up\n");
        return 1;
    }
    std::printf("%d listeners, %zu worker ports from %lld\n", listeners, ours.size(),
                static_cast<long long>(ours.front()));
    relay::net::ListenerTable table(ours);
    std::vector<std::uint16_t> listening;
    const auto workerPorts = [&]() -> long {
        return table.read(listening) ? static_cast<long>(listening.size()) : -1;
    };
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    std::uint32_t sequence = 0;
    const auto wholeTable = [&]() -> long {
        const auto v4 = dumpListeners(diag, AF_INET, ++sequence);
        const auto v6 = dumpListeners(diag, AF_INET6, ++sequence);
        return v4 < 0 || v6 < 0 ? -1 : v4 + v6;
    };
    const bool ok = timeReads("ListenerTable (workers)", workerPorts, reads) &&
                    timeReads("dump of every listener", wholeTable, reads);
    for (const int fd : fds) ::close(fd);
    return ok ? 0 : 1;
}
