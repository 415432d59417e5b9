// The socket's two memory budgets: shares per user, a spent budget, and who
// gives way to whom.

#include <gtest/gtest.h>

#include "platform/vpn/service/client_memory.h"

namespace tavi::service {
namespace {

// Drives ClientMemory by hand over its two pools, input and output. Each pool is built from a
// pair: the total at which it is spent, then the amount at which one user is at their share. A
// charge names a pool, a user, the old holding and the new one, so the same call grows, shrinks or
// clears a holding. The first test follows the sums up and back to zero, the second asks who gives
// way.
constexpr uid_t kHeavy = 1001, kLight = 1002, kNewcomer = 1003;

TEST(ClientMemory, SharesAndBudgetsArePerPoolAndFollowEveryCharge) {
    ClientMemory memory({100, 40}, {50, 30});
    memory.charge(ClientMemory::input, kHeavy, 0, 40);
    // Reaching the limit counts: 40 held against a share of 40 is at the share, while the pool's
    // 40 of 100 is not spent.
    EXPECT_TRUE(memory.atShare(ClientMemory::input, kHeavy));
    EXPECT_FALSE(memory.atShare(ClientMemory::output, kHeavy));  // the pools are apart
    EXPECT_FALSE(memory.spent(ClientMemory::input));

    memory.charge(ClientMemory::input, kHeavy, 40, 25);  // a connection gave some back
    EXPECT_FALSE(memory.atShare(ClientMemory::input, kHeavy));
    memory.charge(ClientMemory::output, kLight, 0, 50);
    EXPECT_TRUE(memory.spent(ClientMemory::output));
    // The sum spans both pools: 25 left in input plus 50 in output.
    EXPECT_EQ(memory.heldInAll(), 75u);

    memory.charge(ClientMemory::input, kHeavy, 25, 0);
    memory.charge(ClientMemory::output, kLight, 50, 0);
    EXPECT_EQ(memory.heldInAll(), 0u);
    EXPECT_EQ(memory.held(ClientMemory::input, kHeavy), 0u);
}

TEST(ClientMemory, WhenSpentTheHeaviestGivesWayOnlyToAUserHoldingLess) {
    struct Case {
        const char* what;
        std::size_t heavy, light, newcomer;  // input held by each
        uid_t asking;
        std::optional<uid_t> givesWay;
    };
    const Case cases[] = {
        {"not spent: nobody gives way", 40, 20, 0, kNewcomer, std::nullopt},
        {"spent: the heaviest gives way to a newcomer", 40, 40, 20, kNewcomer, kHeavy},
        {"the heaviest never gives way to itself", 50, 30, 20, kHeavy, std::nullopt},
        {"equal holdings: nobody gives way", 50, 50, 0, kLight, std::nullopt},
        {"a lighter user is given way to", 50, 30, 20, kLight, kHeavy},
    };
    for (const auto& c : cases) {
        // Rows two to five add up to exactly 100, the budget; the first stops at 60, so nobody is
        // named although one user holds more.
        ClientMemory memory({100, 60}, {100, 60});
        memory.charge(ClientMemory::input, kHeavy, 0, c.heavy);
        memory.charge(ClientMemory::input, kLight, 0, c.light);
        memory.charge(ClientMemory::input, kNewcomer, 0, c.newcomer);
        EXPECT_EQ(memory.heavierThan(ClientMemory::input, c.asking), c.givesWay) << c.what;
        // Nothing was charged to output, so a spent input pool must not leak into its answer.
        EXPECT_EQ(memory.heavierThan(ClientMemory::output, c.asking), std::nullopt) << c.what;
    }
}

}  // namespace
}  // namespace tavi::service
