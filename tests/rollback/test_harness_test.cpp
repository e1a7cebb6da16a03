/*
 * Checks two pure decisions of the rollback test harness: which boundaries of a re-simulation
 * count as final, and how environment variables become settings. Both run from tables of cases.
 * The settings are read through a lookup function, so a map stands in for the process environment
 * and the cases do not depend on the machine they run on.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "rollback/test_harness.h"

namespace {

std::map<std::string, std::string> g_env;
// Null means unset, which differs from a variable set to an empty string. The pointer belongs to
// the map and dies when g_env is next assigned.
const char* lookup(const char* name) {
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

struct FinalCase {
    const char* name;
    uint32_t resim, cut_tail;
    uint32_t final_boundaries; // of the resim boundaries, remaining resim-1 down to 0
};

TEST(RbTestHarness, WhichReSimulatedBoundariesAreFinal) {
    const FinalCase cases[] = {
        {"defaults: only the last", 8, 1, 1},     {"a tail as long as the re-simulation: all", 8, 8, 8},
        {"a longer tail: all", 8, 20, 8},         {"a tail of 0 wraps: all", 8, 0, 8},
        {"a tail of 3: the last three", 8, 3, 3},
    };
    for (const FinalCase& c : cases) {
        uint32_t finals = 0;
        // The body sees remaining from resim - 1 down to 0. The expected counts fit remaining <=
        // cut_tail - 1 in uint32_t: a tail of 3 takes 2, 1 and 0, while a tail of 0 wraps to the
        // largest value and takes all 8.
        for (uint32_t remaining = c.resim; remaining-- > 0;)
            finals += rb_test_final(remaining, c.cut_tail) ? 1 : 0;
        EXPECT_EQ(finals, c.final_boundaries) << c.name;
    }
}

struct SettingsCase {
    const char* name;
    std::map<std::string, std::string> env;
    uint32_t start, save_every, resim, cut_tail, wft_frames;
    bool start_auto;
    int32_t stage;
};

TEST(RbTestHarness, SettingsKeepTheirDefaultsAndBounds) {
    // Text that is not a whole number in range leaves the default: "6O" ends in a letter and
    // 99999999999 exceeds 32 bits. A valid 0 is raised to 1 for the period, the length and the
    // trace windows, but stays 0 for cut_tail.
    const SettingsCase cases[] = {
        {"defaults", {}, 2700, 60, 8, 1, 1, false, -1},
        {"auto start", {{"QV_RB_START", "auto"}, {"QV_RB_START_DELAY", "30"}}, 2700, 60, 8, 1, 1, true, -1},
        {"numbers",
         {{"QV_RB_START", "60"}, {"QV_RB_SAVE_EVERY", "30"}, {"QV_RB_RESIM", "4"}, {"QV_RB_CUT_TAIL", "0"}},
         60,
         30,
         4,
         0,
         1,
         false,
         -1},
        {"no zero period or length",
         {{"QV_RB_SAVE_EVERY", "0"}, {"QV_RB_RESIM", "0"}},
         2700,
         1,
         1,
         1,
         1,
         false,
         -1},
        {"malformed keeps defaults",
         {{"QV_RB_START", "6O"}, {"QV_RB_RESIM", "-3"}, {"QV_RB_SAVE_EVERY", ""}},
         2700,
         60,
         8,
         1,
         1,
         false,
         -1},
        {"too large keeps defaults", {{"QV_RB_START", "99999999999"}}, 2700, 60, 8, 1, 1, false, -1},
        {"trace windows", {{"QV_RB_WFT_FRAMES", "0"}}, 2700, 60, 8, 1, 1, false, -1},
        {"longer trace windows", {{"QV_RB_WFT_FRAMES", "5"}}, 2700, 60, 8, 1, 5, false, -1},
        {"a stage", {{"QV_RB_STAGE", "3"}}, 2700, 60, 8, 1, 1, false, 3},
        {"a negative stage", {{"QV_RB_STAGE", "-7"}}, 2700, 60, 8, 1, 1, false, -1},
    };
    for (const SettingsCase& c : cases) {
        // Replaces the whole map, so no variable leaks from one case into the next.
        g_env = c.env;
        RbTestSettings s = rb_test_settings(lookup);
        EXPECT_EQ(s.start, c.start) << c.name;
        EXPECT_EQ(s.start_auto, c.start_auto) << c.name;
        EXPECT_EQ(s.save_every, c.save_every) << c.name;
        EXPECT_EQ(s.resim, c.resim) << c.name;
        EXPECT_EQ(s.cut_tail, c.cut_tail) << c.name;
        EXPECT_EQ(s.wft_frames, c.wft_frames) << c.name;
        EXPECT_EQ(s.stage, c.stage) << c.name;
    }
    g_env.clear();
}

} // namespace
