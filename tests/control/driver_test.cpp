#include "control/driver.h"

#include "control_test_support.h"

namespace {

TEST(RoundResult, Table) {
    const struct {
        uint32_t w1, w2, kind, fallback, rounds, s1, s2;
        bool complete;
    } cases[] = {
        {2, 1, 1, 0, 2, 2, 1, true},  {1, 1, 3, 0, 2, 1, 1, true},  {0, 0, 1, 0, 2, 2, 0, false},
        {0, 0, 3, 0, 2, 2, 2, false}, {0, 0, 2, 0, 0, 0, 1, false}, {1, 2, 1, 0, 2, 2, 0, false},
        {3, 0, 1, 0, 2, 2, 0, false}, {0, 1, 7, 1, 2, 0, 1, true},  {0, 1, 7, 0, 2, 2, 0, false},
        {1, 0, 7, 5, 2, 1, 0, true},  {0, 0, 7, 5, 2, 0, 0, false},
    };
    for (const auto& c : cases) {
        RoundResult r = fight_round_result(c.w1, c.w2, c.kind, c.fallback, c.rounds);
        EXPECT_EQ(r.score1, c.s1) << c.w1 << "-" << c.w2 << " kind " << c.kind;
        EXPECT_EQ(r.score2, c.s2) << c.w1 << "-" << c.w2 << " kind " << c.kind;
        EXPECT_EQ(r.complete, c.complete) << c.w1 << "-" << c.w2 << " kind " << c.kind;
    }
}

} // namespace
