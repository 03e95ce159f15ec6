// The budget of the bytes the server holds: room is given while it fits, or when nothing is held.
#include "server/service/ByteBudget.h"

#include <gtest/gtest.h>

namespace kvserver {

TEST(ByteBudget, RoomIsGivenWhileItFitsOrWhenNothingIsHeld) {
    ByteBudget budget(100);
    const struct {
        std::size_t held;
        std::size_t asked;
        bool given;
    } cases[] = {
        {0, 60, true},   {40, 60, true},
        {41, 60, false}, {0, 500, true},  // one piece larger than the cap still goes, alone
        {1, 500, false}, {100, 1, false},
    };
    for (const auto& c : cases) {
        ByteBudget::Hold held = budget.count(c.held);
        std::optional<ByteBudget::Hold> room = budget.reserve(c.asked);
        EXPECT_EQ(bool(room), c.given) << c.held << " held, " << c.asked << " asked";
        EXPECT_EQ(budget.held(), c.held + (c.given ? c.asked : 0));
    }
    EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, AHoldCountsWhatItIsResizedToUntilItGoes) {
    ByteBudget budget(100);
    ByteBudget::Hold a = *budget.reserve(10);
    a.resize(70);  // what was built is held, room or not
    a.resize(150);
    EXPECT_EQ(budget.held(), 150u);
    ByteBudget::Hold b = std::move(a);
    EXPECT_FALSE(a);
    b.resize(30);
    EXPECT_EQ(budget.held(), 30u);
    b = ByteBudget::Hold();
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace kvserver
