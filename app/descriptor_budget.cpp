#include "app/descriptor_budget.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace relay {

DescriptorPlan planDescriptors(std::size_t limit, std::size_t openNow, std::size_t workerPorts,
                               bool operatorsListener) {
    DescriptorPlan plan;
    plan.limit = limit;
    plan.reserved = openNow + descriptorsPerExchange * workerPorts + descriptorMargin;
    const auto room = limit > plan.reserved ? limit - plan.reserved : 0;
    if (operatorsListener) {
        // A small share of what is left, never all of it: balancers' probes and scrapes
        // need few connections, and a crowd of them must not take the payments' room.
        plan.operatorsConnections = std::clamp<std::size_t>(room / 8, 1, operatorsConnectionCap);
    }
    plan.clientConnections =
        std::max<std::size_t>(room - std::min(room, plan.operatorsConnections), 1);
    return plan;
}

std::optional<std::size_t> openDescriptorsNow() {
    std::error_code ec;
    std::size_t count = 0;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        ++count;
    }
    if (ec || count == 0) return std::nullopt;
    // The iterator's own descriptor is counted among them, and is closed once it ends.
    return count - 1;
}

}  // namespace relay
