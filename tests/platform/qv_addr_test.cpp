/*
 * Checks the table that turns addresses of the US build into those of another build, the lookup
 * built on it, and the gates that switch features by build. A lookup counts the rows starting at
 * or below an address, takes the last of them and accepts the access only if it lies wholly inside
 * that row. This depends on the rows being sorted and free of overlap, which the first test
 * establishes. Where an address has no counterpart, the program stops rather than going on with a
 * wrong one.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "src/platform/game_build.h"
#include "src/platform/qv_addr.h"
#include "test_support.h"

namespace {
// Marks a case that must fail; it is not the expected result of any case that succeeds.
constexpr uint32_t kNoAddress = 0xDEADBEEF;
constexpr uint32_t kCodeRows = 109; // rows 0 to 108 lie in code and constant data
constexpr uint32_t kCodeTop = 0x00480000, kDataBottom = 0x10050054;
} // namespace

TEST(GameAddr, TheMapIsSortedWithoutOverlapAndSplitBetweenCodeAndData) {
    for (uint32_t i = 0; i < GAME_ADDR_ROWS; i++) {
        const GameAddrRow& r = game_addr_map[i];
        EXPECT_GE(r.length, 4u) << i;
        // Each row must start at or after the end of the one before. Gaps are allowed, but an
        // overlap would give an address two possible rows, and the lookup would quietly pick the
        // later one.
        if (i) {
            EXPECT_GE(r.us_start, game_addr_map[i - 1].us_start + game_addr_map[i - 1].length) << i;
        }
        if (i < kCodeRows) {
            EXPECT_LT(r.us_start + r.length, kCodeTop) << i;
        } else {
            EXPECT_GE(r.us_start, kDataBottom) << i;
        }
    }
    // Pins both ends of the table, so rows lost or added there are noticed.
    EXPECT_EQ(game_addr_map[0].us_start, 0x00010BD8u);
    EXPECT_EQ(game_addr_map[GAME_ADDR_ROWS - 1].us_start, 0x1074FAA8u);
    EXPECT_EQ(game_addr_map[GAME_ADDR_ROWS - 1].length, 0x40DCu);
}

TEST(GameAddr, EuOnlineTranslatesWholeAccessesInsideOneRow) {
    // Rows move by different amounts: the first by 0x40, the one at 0x10624A7F by 0x980, the one
    // at 0x106D4A30 by 0x8000. An access that leaves its row thus has no single counterpart. The
    // first row is 0x2F8 bytes long, so that length passes and 0x2F9 fails; the last is 0x40DC
    // long, so 4 bytes at +0x40D8 just fit and 8 do not. The lengths near 0xFFFFFFFF check that
    // start plus length does not wrap round to a small number and pass.
    struct Case {
        uint32_t address, length, expect; // kNoAddress: no counterpart
    } const cases[] = {
        {0x106D4A30, 4, 0x106DCA30},
        {0x106D4A30, 5, kNoAddress}, // row 149 holds 4 bytes
        {0x10050054, 4, 0x10050054}, // row 109 maps to itself
        {0x00010BD4, 1, kNoAddress}, // below the first row
        {0x00010BD8, 0, kNoAddress}, // nothing to access
        {0x00010BD8, 0x2F8, 0x00010C18},
        {0x00010BD8, 0x2F9, kNoAddress},
        {0x10624A7F, 1, 0x106253FF}, // an odd start
        {0x00470540, 4, 0x00481000}, // the TOC
        {0x106D4D88, 1, 0x106DCD88},
        {0x10052F08, 4, kNoAddress}, // a gap between rows
        {0x1074FAA8 + 0x40D8, 4, 0x10757AA8 + 0x40D8},
        {0x1074FAA8 + 0x40D8, 8, kNoAddress},
        {0xFFFFFFFF, 1, kNoAddress},
        {0xFFFFFFF0, 0x20, kNoAddress}, // past every row, no wrap
        {0x1074FAA8, 0xFFFFFFFF, kNoAddress},
    };
    for (const Case& c : cases) {
        uint32_t out = kNoAddress;
        bool ok = game_addr_translate(GAME_BUILD_EU_ONLINE, c.address, c.length, &out);
        EXPECT_EQ(ok, c.expect != kNoAddress) << std::hex << c.address << "+" << c.length;
        if (ok) {
            EXPECT_EQ(out, c.expect) << std::hex << c.address << "+" << c.length;
        }
    }
}

TEST(GameAddr, TheReferenceBuildIsTheIdentityAndTheOthersHaveNothing) {
    for (uint32_t build : {GAME_BUILD_NONE, GAME_BUILD_US}) {
        uint32_t out = 0;
        // This address is in a gap and the length is 0, both refused for the EU online build; the
        // identity does not consult the table. The builds without a table refuse even an address
        // that has a row.
        EXPECT_TRUE(game_addr_translate(build, 0x10052F08, 0, &out));
        EXPECT_EQ(out, 0x10052F08u);
    }
    for (uint32_t build : {GAME_BUILD_EU_V100, GAME_BUILD_UNKNOWN}) {
        uint32_t out = 0;
        EXPECT_FALSE(game_addr_translate(build, 0x106D4A30, 1, &out));
    }
}

TEST(GameAddr, TheBisectionCountsRowsAtOrBelow) {
    EXPECT_EQ(game_addr_rows_at_or_below(0), 0u);
    EXPECT_EQ(game_addr_rows_at_or_below(0x00010BD7), 0u);
    EXPECT_EQ(game_addr_rows_at_or_below(0x00010BD8), 1u);
    // The count is one more than the index of the row that holds the address: 150 here means row
    // 149.
    EXPECT_EQ(game_addr_rows_at_or_below(0x106D4A30), 150u);
    EXPECT_EQ(game_addr_rows_at_or_below(0xFFFFFFFF), GAME_ADDR_ROWS);
}

// The page index and its short bisection against a search of the whole map: every row's edges,
// every page edge and a sweep of the mapped span.
TEST(GameAddr, TheIndexAgreesWithASearchOfTheWholeMap) {
    // upper_bound finds the first row that starts after the address, and its index equals the
    // number of rows at or below it. This works without the page index, so it can serve as the
    // yardstick.
    auto reference = [](uint32_t address) {
        const GameAddrRow* after =
            std::upper_bound(game_addr_map, game_addr_map + GAME_ADDR_ROWS, address,
                             [](uint32_t a, const GameAddrRow& r) { return a < r.us_start; });
        return static_cast<uint32_t>(after - game_addr_map);
    };
    std::vector<uint32_t> probes = {0, 1, 0xFFFFFFFE, 0xFFFFFFFF};
    // For each row: the byte before it, its first two bytes, its last byte and the first byte past
    // it, where an error of one would show.
    for (const GameAddrRow& r : game_addr_map)
        for (uint32_t a :
             {r.us_start - 1, r.us_start, r.us_start + 1, r.us_start + r.length - 1, r.us_start + r.length})
            probes.push_back(a);
    constexpr uint32_t kPage = 0x10000, kStep = 0x400;
    uint32_t top = game_addr_map[GAME_ADDR_ROWS - 1].us_start + 2 * kPage;
    for (uint32_t a = 0; a < top; a += kStep) {
        probes.push_back(a);
        // At a = 0 the subtraction wraps to 0xFFFFFFFF, which is a probe already.
        if (a % kPage == 0) probes.push_back(a - 1);
    }
    // ASSERT stops at the first mismatch; the sweep alone gives about 270,000 probes, and a broken
    // index could print a failure for each.
    for (uint32_t a : probes)
        ASSERT_EQ(game_addr_rows_at_or_below(a), reference(a)) << std::hex << a;
}

TEST(GameAddr, AMissingCounterpartStopsWithExitCode3AndTheLabel) {
    char self[] = "qvra";
    char none[] = "";
    char* argv[] = {self, none, nullptr};
    // The call ends the process, so it runs in a death-test child. The arguments are noted inside
    // the block and so do not change this process. Five bytes at this address are one more than
    // its row holds.
    EXPECT_EXIT(
        {
            game_note_argv(2, argv);
            game_addr_fatal(0x106D4A30, 5);
        },
        testing::ExitedWithCode(3),
        "^\\[qv\\] FATAL: no \\? address for the US address 0x106D4A30 \\(\\+0x5\\): "
        "src/platform/qv_addr_eu_online "
        "does not have it; stopping rather than touching another variable \\(docs/EU.md\\)\n$");
}

TEST(FeatureGate, OnlyOtherBuildsSpeak) {
    const char* online = "NPXK52087 v02.00/v02.01 Online (EU)";
    // There are two gates. The plain one lets the EU online build through with a line saying so;
    // the stricter one is for code that knows only US addresses and refuses that build. Both are
    // silent for the US build and for no build at all.
    for (uint32_t build : {GAME_BUILD_NONE, GAME_BUILD_US}) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(hook_feature_gate_for(build, "NPQZ70412 v01.00 (US)", "rollback"));
        EXPECT_TRUE(hook_feature_gate_us_for(build, "NPQZ70412 v01.00 (US)", "rollback test/measure modes"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(hook_feature_gate_for(GAME_BUILD_EU_ONLINE, online, "rollback"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qv] rollback: on -- this game is NPXK52087 v02.00/v02.01 Online (EU), its addresses from "
              "src/platform/qv_addr\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(hook_feature_gate_us_for(GAME_BUILD_EU_ONLINE, online, "shadow trace (QV_RB_SHADOW_TRACE)"));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "[qv] shadow trace (QV_RB_SHADOW_TRACE): off -- this game is NPXK52087 v02.00/v02.01 Online (EU); "
        "this module knows the addresses of NPQZ70412 v01.00 (US) only (docs/EU.md)\n");
}
