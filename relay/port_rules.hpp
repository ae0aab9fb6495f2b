#pragma once
// What the kestrune ports must satisfy before the relay serves: each worker port p
// comes with its reply port p + 1, and neither may be shared with another worker or
// with the http port. A set that breaks a rule is refused at start-up rather than
// failing one request at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The ports the kernel hands out for outgoing connections: a connect to a worker port
// among them can reach its own socket when no worker listens.
struct EphemeralRange {
    std::int64_t low = 0;
    std::int64_t high = -1;
    bool contains(std::int64_t port) const { return port >= low && port <= high; }
};

// Linux's default, for when the kernel's own range cannot be read.
inline constexpr EphemeralRange linuxEphemeralRange{32768, 60999};

// The reason the kestrune ports can never serve, or nothing.
std::optional<std::string> refusedPorts(const std::vector<std::int64_t>& kestrunePorts);

// The same against the port the relay actually serves on, known only once it is bound
// (-http, or the socket a service manager passed in).
std::optional<std::string> refusedAgainstHttpPort(const std::vector<std::int64_t>& kestrunePorts,
                                                  std::int64_t httpPort);

// The range in the text of /proc/sys/net/ipv4/ip_local_port_range ("32768\t60999\n");
// nothing unless it holds two numbers, the lower first.
std::optional<EphemeralRange> parseEphemeralRange(std::string_view text);

// The kernel's range, read from /proc; nothing if it cannot be read.
std::optional<EphemeralRange> ephemeralRange();

// A warning for each worker port that, with its reply port, is not clear of `range`:
// a request that draws it can fail while an outgoing connection holds either.
std::vector<std::string> ephemeralRangeWarnings(const std::vector<std::int64_t>& kestrunePorts,
                                                const EphemeralRange& range);

}  // namespace relay
