#include "base/memory_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace relay {
namespace {

using Grow = MemoryCharge::Grow;

// A body larger than any body may hold is too large whatever else is held; one that would
// fit but for what others hold is turned away for now; large bodies leave the reserve to
// small ones.
TEST(MemoryBudget, TellsTooLargeFromExhaustedAndKeepsAReserveForSmallBodies) {
    constexpr std::size_t total = 16 << 20;  // reserve: 1 MiB
    MemoryBudget budget(total);
    EXPECT_EQ(budget.largestCharge(), total - (1 << 20));

    MemoryCharge large(&budget);
    EXPECT_EQ(large.grow(budget.largestCharge() + 1), Grow::tooLarge);
    EXPECT_EQ(large.grow(budget.largestCharge()), Grow::ok);
    EXPECT_EQ(large.grow(1), Grow::tooLarge);

    // The reserve is still there for a small body, and only for small ones.
    MemoryCharge small(&budget);
    EXPECT_EQ(small.grow(MemoryBudget::smallBody), Grow::ok);
    MemoryCharge other(&budget);
    EXPECT_EQ(other.grow(MemoryBudget::smallBody + 1), Grow::exhausted);
    EXPECT_EQ(other.held(), 0u);

    // What a charge gives back is free again, and a moved charge gives it back once.
    MemoryCharge moved(std::move(large));
    EXPECT_EQ(budget.inUse(), budget.largestCharge() + MemoryBudget::smallBody);
    moved.holdExactly(1 << 20);
    EXPECT_EQ(budget.inUse(), (1u << 20) + MemoryBudget::smallBody);
    moved.release();
    small.release();
    EXPECT_EQ(budget.inUse(), 0u);
    EXPECT_EQ(other.grow(budget.largestCharge()), Grow::ok);
}

// What may wait on a client (a head not yet whole) holds nothing of the reserve: it is
// taken anew whole, even what it held before from the reserve, and refused it holds nothing.
TEST(MemoryBudget, WhatIsHeldOutsideTheReserveNeverTakesIt) {
    MemoryBudget budget(16 << 20);  // reserve: 1 MiB
    constexpr std::size_t piece = 64 << 10;
    MemoryCharge others(&budget);
    ASSERT_EQ(others.grow(budget.largestCharge() - piece), Grow::ok);
    MemoryCharge head(&budget);
    ASSERT_EQ(head.grow(2 * piece), Grow::ok);  // small: into the reserve
    EXPECT_EQ(head.holdOutsideReserve(2 * piece), Grow::exhausted);
    EXPECT_EQ(head.held(), 0u);
    EXPECT_EQ(budget.inUse(), budget.largestCharge() - piece);
    EXPECT_EQ(head.holdOutsideReserve(piece), Grow::ok);
    EXPECT_EQ(head.holdOutsideReserve(piece + 1), Grow::exhausted);
    EXPECT_EQ(head.holdOutsideReserve(budget.largestCharge() + 1), Grow::tooLarge);
    // The reserve is still whole for small bodies.
    MemoryCharge small(&budget);
    EXPECT_EQ(small.grow(MemoryBudget::smallBody), Grow::ok);
    small.release();
    others.release();
    EXPECT_EQ(head.holdOutsideReserve(piece), Grow::ok);
    EXPECT_EQ(budget.inUse(), piece);
}

// A body grows with what arrives: the budget is charged for the block it lives in, and
// for the old block too while it moves, so a body may reach half of what a charge holds.
TEST(MemoryBudget, BodiesGrowWithinTheirChargeTransientsIncluded) {
    MemoryBudget budget(16 << 20);
    std::string body;
    MemoryCharge charge(&budget);
    for (std::size_t size = 1000; size <= budget.largestBody(); size += size / 3 + 1) {
        ASSERT_EQ(reserveCharged(body, size, charge), Grow::ok) << size;
        body.resize(size, 'b');
        EXPECT_EQ(charge.held(), body.capacity());
        EXPECT_LE(budget.inUse(), budget.largestCharge());
    }
    ASSERT_EQ(reserveCharged(body, budget.largestBody(), charge), Grow::ok);
    EXPECT_EQ(reserveCharged(body, budget.largestBody() + 1, charge), Grow::tooLarge);
    // With another body holding most of the budget, growth is refused for now, and
    // nothing is allocated or charged for it.
    charge.release();
    MemoryCharge other(&budget);
    std::string small;
    MemoryCharge smallCharge(&budget);
    ASSERT_EQ(reserveCharged(small, 100, smallCharge), Grow::ok);
    const auto capacity = small.capacity();
    ASSERT_EQ(other.grow(budget.largestCharge() - budget.inUse() - (1 << 19)), Grow::ok);
    EXPECT_EQ(reserveCharged(small, 1 << 20, smallCharge), Grow::exhausted);
    EXPECT_EQ(small.capacity(), capacity);
}

TEST(MemoryBudget, ParsesSizesAndRefusesAnythingElse) {
    EXPECT_EQ(parseMemorySize("67108864"), 67108864u);
    EXPECT_EQ(parseMemorySize("64M"), 64u << 20);
    EXPECT_EQ(parseMemorySize("2g"), 2ull << 30);
    EXPECT_EQ(parseMemorySize("512K"), 512u << 10);
    for (const char* bad : {"", "0", "-1", "12X", "1.5G", "G", " 1", "99999999999999999999"}) {
        EXPECT_FALSE(parseMemorySize(bad)) << bad;
    }
    EXPECT_GT(defaultMemoryBudget(), 0u);
}

// Room set aside ahead (a reply's allowance, taken before its payment is sent) is what
// the reply grows into: it needs nothing more from the budget, however full it is.
TEST(MemoryBudget, RoomSetAsideCoversTheGrowthItWasSetAsideFor) {
    MemoryBudget budget(4 << 20);
    MemoryCharge reply(&budget);
    ASSERT_EQ(reply.grow(64 * 1024), Grow::ok);
    std::vector<MemoryCharge> others;
    while (true) {
        others.emplace_back(&budget);
        if (others.back().grow(16 * 1024) != Grow::ok) break;
    }
    std::string bytes;
    EXPECT_EQ(reserveCharged(bytes, 16 * 1024, reply), Grow::ok);
    EXPECT_EQ(reserveCharged(bytes, 32 * 1024, reply), Grow::ok);
    EXPECT_EQ(reply.held(), 64u * 1024);
}

}  // namespace
}  // namespace relay
