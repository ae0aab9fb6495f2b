/*
 * Checks port numbers by plain arithmetic and returns each refusal as a ready-made message, with
 * an empty optional meaning no objection. The functions share no state, and the refusal checks
 * stop at the first broken rule, so a list with several faults reports one at a time. The worker
 * list is checked on its own first, then against the HTTP and operators' ports. The kernel's
 * outgoing range is handled separately and yields warnings, not refusals.
 */
#include "relay/port_rules.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace relay {

bool isValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// The first test short-circuits, so p + 1 is computed only for a valid p and cannot overflow.
// 65535 is a port but fails here, since 65536 is not.
bool hasReplyPort(std::int64_t p) { return isValidPort(p) && isValidPort(p + 1); }

std::optional<std::string> refusedListenPort(std::int64_t port) {
    // 0 has to be let through explicitly, because isValidPort rejects it.
    if (port == 0 || isValidPort(port)) return std::nullopt;
    return fmt::format("listen tcp :{}: invalid port", port);
}

std::optional<std::string> refusedPorts(const std::vector<std::int64_t>& kestrunePorts) {
    if (kestrunePorts.empty()) return "no kestrune ports specified";
    // Filled completely before the last loop reads it, so neighbours are found in whatever order
    // they were listed.
    std::set<std::int64_t> portMap;
    for (const auto port : kestrunePorts) {
        if (!portMap.insert(port).second) return fmt::format("kestrune port {} specified twice", port);
    }
    for (const auto port : kestrunePorts) {
        if (!hasReplyPort(port)) {
            return fmt::format("kestrune port {} cannot be used: a worker port and its reply port "
                               "one above it must both lie within 1 to 65535",
                               port);
        }
    }
    // A worker answers on p + 1: if that is another worker's port, one client's payment
    // would be handed to another client.
    for (const auto port : kestrunePorts) {
        // With {9001, 9000}, 9002 is absent but 9000 + 1 is found, so 9001 is reported as the
        // reply port of 9000. {9000, 9002} passes: worker ports must be at least two apart.
        if (portMap.contains(port + 1)) {
            return fmt::format("kestrune port {} is the reply port of kestrune port {}", port + 1,
                               port);
        }
    }
    return std::nullopt;
}

std::optional<std::string> refusedAgainstHttpPort(const std::vector<std::int64_t>& kestrunePorts,
                                                  std::int64_t httpPort) {
    for (const auto port : kestrunePorts) {
        if (port == httpPort) return fmt::format("kestrune port {} is the http port", port);
        // With HTTP on 8001, worker port 8000 is refused here although the numbers differ.
        if (port + 1 == httpPort) {
            return fmt::format("the reply port of kestrune port {} is the http port {}", port,
                               port + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> refusedOperatorsPort(std::int64_t port, std::int64_t httpPort,
                                                const std::vector<std::int64_t>& kestrunePorts) {
    // Only clashes are looked for; whether the number is a port at all is refusedListenPort's
    // question.
    if (port == httpPort) return fmt::format("port {} is the HTTP port", port);
    for (const auto p : kestrunePorts) {
        if (port == p) return fmt::format("port {} is a kestrune port", port);
        if (port == p + 1) return fmt::format("port {} is the reply port of kestrune port {}", port, p);
    }
    return std::nullopt;
}

std::optional<EphemeralRange> parseEphemeralRange(std::string_view text) {
    std::istringstream in{std::string(text)};
    EphemeralRange range;
    // Extraction skips the tab and fails on missing, non-numeric or overflowing values. Equal
    // bounds pass as a range of one port, and text after the second number is ignored.
    if (!(in >> range.low >> range.high) || range.high < range.low) return std::nullopt;
    return range;
}

std::optional<EphemeralRange> ephemeralRange() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    // If the file cannot be opened this text is empty, and the parser turns that into no range.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parseEphemeralRange(text);
}

std::vector<std::string> ephemeralRangeWarnings(const std::vector<std::int64_t>& kestrunePorts,
                                                const EphemeralRange& range) {
    std::vector<std::string> warnings;
    for (const auto port : kestrunePorts) {
        // Either port is enough: with 32768-60999, worker port 32767 is warned about because its
        // reply port is 32768.
        if (range.contains(port) || range.contains(port + 1)) {
            warnings.push_back(fmt::format(
                "kestrune port {} or its reply port {} lies in the range of ports the kernel "
                "gives outgoing connections ({}-{}): a request that draws it can fail while "
                "another connection holds one of them; choose ports below {}",
                port, port + 1, range.low, range.high, range.low));
        }
    }
    return warnings;
}

}  // namespace relay
