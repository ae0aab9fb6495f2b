#pragma once
// How the process's descriptors are shared out. Every exchange in flight needs a few
// (its reply listener, the payment's connection, the reply connection), and once a
// payment is at its worker the reply must never find the process out of them: so room
// for one exchange per worker port is kept back, with a margin for what the process opens
// now and then (the socket table's netlink queries, /proc for a scrape, the log), and
// client connections, on each listener, are capped to what is left.
#include <cstddef>
#include <optional>

namespace relay {

struct DescriptorPlan {
    std::size_t limit = 0;            // the process's limit
    std::size_t reserved = 0;         // kept from clients: open now, exchanges, margin
    std::size_t clientConnections = 0;     // on the HTTP port at once
    std::size_t operatorsConnections = 0;  // on the operators' port at once (0: no listener)
};

// Per worker port: reply listener, payment's connection, reply connection, and one
// reply connection waiting to be judged.
inline constexpr std::size_t descriptorsPerExchange = 4;
// What the process opens for a moment besides its exchanges.
inline constexpr std::size_t descriptorMargin = 16;
// The most operators' connections: scrapers and balancers' probes, a handful each.
inline constexpr std::size_t operatorsConnectionCap = 64;

// `openNow`: descriptors open once start-up has opened everything it keeps (listeners,
// records, event loops). Each cap is at least 1, so a process with hardly any room left
// still serves one connection at a time.
DescriptorPlan planDescriptors(std::size_t limit, std::size_t openNow, std::size_t workerPorts,
                               bool operatorsListener);

// Descriptors this process has open now; nothing if /proc cannot say.
std::optional<std::size_t> openDescriptorsNow();

}  // namespace relay
