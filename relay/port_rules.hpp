#pragma once
// Every rule a port number must satisfy, in one place: which numbers are ports at all,
// what the kestrune ports must satisfy before the relay serves (each worker port p comes
// with its reply port p + 1, and neither may be shared with another worker or with the
// http port), the HTTP and operators' ports against them, and the kernel's range of
// outgoing ports. A set that breaks a rule is refused at start-up rather than failing one
// request at a time; the exchange asks the same questions of each port it uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// A TCP port number that can be listened on or connected to (1 to 65535).
bool isValidPort(std::int64_t port);

// A worker port whose reply port p + 1 is a port too.
bool hasReplyPort(std::int64_t p);

// The reason `port` cannot be listened on (0 lets the kernel choose), in the words of a
// failed listen ("listen tcp :70000: invalid port"), or nothing.
std::optional<std::string> refusedListenPort(std::int64_t port);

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

// The reason the operators' listener cannot have `port`, or nothing: it never takes the
// payment port, nor a port a worker listens on or replies to, where it would never reach
// a worker and would take a reply meant for the relay. The caller names the setting.
std::optional<std::string> refusedOperatorsPort(std::int64_t port, std::int64_t httpPort,
                                                const std::vector<std::int64_t>& kestrunePorts);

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
