// Report caps: a counter stops at its cap, and a test program's reset gives every counter that took
// a turn its first lines again.
#include <gtest/gtest.h>

#include "src/core/process/report_cap.h"

namespace {

std::atomic<int> g_first{0}, g_second{0};

int turns(std::atomic<int>& taken, int cap, int tries) {
    int given = 0;
    for (int i = 0; i < tries; i++)
        given += report_turn(taken, cap);
    return given;
}

} // namespace

TEST(ReportCaps, ACapStopsItsCounterAndAResetStartsEveryCounterAgain) {
    report_caps_reset();
    EXPECT_EQ(turns(g_first, 8, 20), 8);
    EXPECT_EQ(turns(g_second, 3, 5), 3);
    EXPECT_EQ(g_first.load(), 8); // past the cap it stops growing
    report_caps_reset();
    EXPECT_EQ(g_first.load(), 0);
    EXPECT_EQ(g_second.load(), 0);
    EXPECT_EQ(turns(g_first, 8, 20), 8);
    EXPECT_EQ(turns(g_second, 3, 5), 3);
}

TEST(ReportCaps, ACounterIsNotedOnceHoweverOftenItIsReset) {
    for (int round = 0; round < 3; round++) {
        report_caps_reset();
        EXPECT_TRUE(report_turn(g_first, 1));
    }
    uint32_t noted = 0;
    for (uint32_t i = 0; i < report_caps.used.load() && i < REPORT_CAPS_MAX; i++)
        noted += report_caps.counter[i].load() == &g_first;
    EXPECT_EQ(noted, 1u);
}
