// How descriptors are shared out between exchanges and the listeners' connections, and
// the pacing of lines about a shortage.
#include <gtest/gtest.h>

#include "app/descriptor_budget.hpp"
#include "base/line_rate.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;

struct PlanCase {
    std::string name;
    std::size_t limit, openNow, workerPorts;
    bool operators;
    std::size_t clients, operatorsConnections;
};
void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class DescriptorPlanTest : public testing::TestWithParam<PlanCase> {};

// Room for an exchange on every worker port is never given to connections: whatever the
// limit, connections and what is kept back never add up to more than the limit, except
// for the one connection each listener always keeps.
TEST_P(DescriptorPlanTest, KeepsRoomForEveryExchange) {
    const auto& c = GetParam();
    const auto plan = planDescriptors(c.limit, c.openNow, c.workerPorts, c.operators);
    EXPECT_EQ(plan.clientConnections, c.clients);
    EXPECT_EQ(plan.operatorsConnections, c.operatorsConnections);
    EXPECT_GE(plan.reserved, c.openNow + c.workerPorts * 3);
    if (plan.clientConnections > 1) {
        EXPECT_LE(plan.reserved + plan.clientConnections + plan.operatorsConnections, c.limit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DescriptorBudget, DescriptorPlanTest,
    testing::Values(
        // 20 open + 4 x 8 exchanges + 16 = 68 kept back.
        PlanCase{"UnitDefault", 524288, 20, 8, true, 524288 - 68 - 64, 64},
        PlanCase{"NoOperatorsListener", 524288, 20, 8, false, 524288 - 68, 0},
        // A small limit gives the operators an eighth of what is left.
        PlanCase{"SmallLimit", 128, 20, 3, true, 128 - 48 - 10, 10},
        // Hardly any room: each listener still serves one connection at a time.
        PlanCase{"NoRoom", 40, 30, 4, true, 1, 1}),
    [](const auto& info) { return info.param.name; });

// A line per interval, however many events: the next one that goes out counts the rest.
TEST(LineRateTest, OneLinePerIntervalCountingTheRest) {
    LineRate rate(5s);
    const LineRate::Clock::time_point start{};
    EXPECT_EQ(rate.admit(start + 1s), 0u);
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(rate.admit(start + 1s + i * 4ms));
    EXPECT_EQ(rate.admit(start + 6s), 1000u);
    EXPECT_FALSE(rate.admit(start + 10s));
    EXPECT_EQ(rate.admit(start + 11s), 1u);
    EXPECT_EQ(rate.admit(start + 60s), 0u);
}

}  // namespace
}  // namespace relay
