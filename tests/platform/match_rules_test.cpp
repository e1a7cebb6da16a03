/*
 * Checks what is concluded from the game's own match state: the score at a match end, its undoing
 * after a rollback, and when START may be pressed or must be taken out. The fixture lays out a
 * running fight in guest memory and polls once so that the mode manager is known. The tests then
 * change the round state or the five result bytes and call the function for a given frame.
 * hook_match, hook_fbc and the guest words outlive a test, so they are reset on both sides.
 */
#include "src/platform/match_rules.h"

#include <cstring>
#include <string>
#include <vector>

#include "hook_test_support.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/platform/mode_manager.h"
#include "test_support.h"

namespace {

class MatchRules : public testing::Test {
  protected:
    void SetUp() override {
        test_guest_memory();
        hook_map_addresses();
        hook_match_rules_reset();
        hook_offline_auto_skip_reset();
        hook_clear_policy_buffers();
        hook_match.result = HookPendingResult{};
        hook_match.match_over_seen = false;
        hook_match.matches = 0;
        hook_match.rounds_to_win = 0;
        hook_fbc.driven = 0;
        set_bytes(0, 2, 0, 0, 0);
        fight_mode_manager_reset();
        hle_store_be32(kManager, MODE_MANAGER_VTABLE_US);
        hle_store_be32(kManager + MODE_MANAGER_CURRENT, MODE_FIGHT);
        hle_store_be32(kManager + MODE_MANAGER_NEXT, MODE_NO_CHANGE);
        // Frame 0 is a multiple of 30, so this poll scans the heap and finds the manager laid out
        // above; the words must therefore be in place first. The capture keeps the scan's messages
        // out of the test output.
        capturing([] { fight_poll_mode_manager(0); });
        hle_store_be32(hook_addrs.phase, 17);
    }
    void TearDown() override {
        std::memset(vm_base + kManager, 0, 0x100);
        fight_mode_manager_reset();
        set_bytes(0, 0, 0, 0, 0);
        hle_store_be32(hook_addrs.phase, 0);
        hle_store_be32(hook_addrs.round_state, 0);
        hle_store_be32(hook_addrs.match_rule, 0);
        hook_fbc.driven = 0;
        hook_match.result = HookPendingResult{};
        // -1 is no frame, so the presses set up by one test do not reach the next.
        hook_match.press_frames[0] = hook_match.press_frames[1] = -1;
    }
    static void set_bytes(uint8_t decided, uint8_t rounds, uint8_t winner, uint8_t c1, uint8_t c2) {
        hle_store_u8(hook_addrs.match_decided, decided);
        hle_store_u8(hook_addrs.rounds_to_win, rounds);
        hle_store_u8(hook_addrs.winner, winner);
        hle_store_u8(hook_addrs.rounds_p1, c1);
        hle_store_u8(hook_addrs.rounds_p2, c2);
    }
};

TEST_F(MatchRules, MatchEndScores) {
    struct Case {
        uint8_t d, r, w, c1, c2;
        uint32_t p1, p2;
        bool fit;
    };
    // Each row holds the decided byte, rounds to win, winner byte and both round counts, then the
    // expected score. Decided 1 or 2 names the winner and 3 is a draw; 0 falls back on the winner
    // byte. Counts that contradict this are replaced: decided 2 with 3 rounds to win and counts
    // 3-1 gives 0-3, and a draw at 0-0 gives 2-2. Rounds to win of 0 is taken as 1. With winner
    // byte 7 there is no winner to go by, so 2-1 stands by its counts and 0-0 does not fit.
    const Case cases[] = {
        {1, 2, 0, 2, 0, 2, 0, true},  {2, 3, 0, 3, 1, 0, 3, false}, {0, 0, 1, 0, 1, 0, 1, true},
        {0, 0, 0, 2, 0, 1, 0, false}, {3, 2, 0, 1, 1, 1, 1, true},  {3, 2, 0, 0, 0, 2, 2, false},
        {0, 2, 7, 0, 0, 0, 0, false}, {0, 2, 7, 2, 1, 2, 1, true},
    };
    for (const Case& c : cases) {
        HookMatchScore s = hook_match_score(c.d, c.r, c.w, c.c1, c.c2);
        EXPECT_EQ(s.p1, c.p1) << int{c.d} << " " << int{c.c1} << "-" << int{c.c2};
        EXPECT_EQ(s.p2, c.p2) << int{c.d} << " " << int{c.c1} << "-" << int{c.c2};
        EXPECT_EQ(s.counts_fit, c.fit) << int{c.d} << " " << int{c.c1} << "-" << int{c.c2};
    }
}

TEST_F(MatchRules, AMatchEndIsUndoneWithin600FramesOfARollback) {
    // Counts of 3-1 favour player 1 while the decided byte says player 2. The decided byte wins,
    // so the report reads 0-3 and notes the mismatch.
    set_bytes(2, 3, 0, 3, 1);
    std::string err = capturing([] { hook_match_end_step(1000, true, 0x99, true); });
    EXPECT_NE(err.find("frame 1000: match 1 over, P1 0 - P2 3, winner P2"), std::string::npos) << err;
    EXPECT_NE(
        err.find("round counts (3, 1) do not fit the match (rounds to win 3, decided byte 2, winner byte 0)"),
        std::string::npos)
        << err;
    ASSERT_TRUE(hook_match.result.pending);
    // To this code a rollback looks like the decided byte falling back to 0 after an end was seen.
    // 300 frames later that still takes back the pending result and the match count.
    set_bytes(0, 3, 0, 0, 0);
    err = capturing([] { hook_match_end_step(1300, false, 0, true); });
    EXPECT_NE(err.find("frame 1300: the match end seen at frame 1000 was rolled back -- no result yet"),
              std::string::npos)
        << err;
    EXPECT_FALSE(hook_match.result.pending);
    EXPECT_EQ(hook_match.matches, 0u);
    set_bytes(2, 3, 0, 3, 1);
    capturing([] { hook_match_end_step(1000, true, 0x99, true); });
    set_bytes(0, 3, 0, 0, 0);
    hook_match.result.seen_ms = UINT64_MAX / 2; // not flushed by time
    // 1600 is exactly 600 frames after 1000, which is already too late: the limit itself is
    // outside the window.
    err = capturing([] { hook_match_end_step(1600, false, 0, true); });
    EXPECT_EQ(count_lines_with(err, "rolled back"), 0) << err;
}

TEST_F(MatchRules, TestPressesHoldStartOnThreeFramesOfEveryIntro) {
    hook_fbc.driven = 1;
    // The intro is first seen at frame 1, so 40 frames later is 41, and START is held for 41, 42
    // and 43.
    hook_match.press_frames[0] = hook_match.press_frames[1] = 40;
    hle_store_be32(hook_addrs.round_state, 1);
    std::vector<uint32_t> pressed;
    for (uint32_t f = 1; f <= 60; f++)
        if (hook_start_allowance(f)) pressed.push_back(f);
    EXPECT_EQ(pressed, (std::vector<uint32_t>{41, 42, 43}));
    EXPECT_EQ(hook_start_allowance(60), 0) << "once per frame";
}

TEST_F(MatchRules, BothPlayersStartInTheIntroIsASkip) {
    hook_fbc.driven = 1;
    hle_store_be32(hook_addrs.round_state, 1);
    NetInput in[2] = {hook_neutral_input(), hook_neutral_input()};
    // START is bit 0x8 in a NetInput, unlike the 0x0800 of the offline pad words.
    in[0].buttons = in[1].buttons = 0x8;
    std::string err = capturing([&] { hook_start_filter(100, in, true); });
    EXPECT_EQ(in[0].buttons & in[1].buttons & 0x8, 0x8);
    EXPECT_NE(
        err.find("frame 100: the intro (round state 1): START pressed by both players (skip requested)"),
        std::string::npos)
        << err;
    // Outside the intro the same two presses would pause the game, so the filter clears the bit
    // for both players.
    hle_store_be32(hook_addrs.round_state, 5);
    err = capturing([&] { hook_start_filter(101, in, true); });
    EXPECT_EQ((in[0].buttons | in[1].buttons) & 0x8, 0) << "no pause online";
    EXPECT_NE(err.find("START taken out of both players' input"), std::string::npos) << err;
}

TEST_F(MatchRules, OfflineAidPressesOnTheEvidencedPort) {
    // 4 and 3 are just enough evidence for a port; one less on either side is refused.
    EXPECT_TRUE(hook_offline_port_good(4, 3));
    EXPECT_FALSE(hook_offline_port_good(4, 2));
    EXPECT_FALSE(hook_offline_port_good(3, 3));
    TestEnvScope env({{"QV_AUTO_SKIP_OFFLINE", "1"}, {"QV_AUTO_SKIP_TRACE", nullptr}});
    hle_store_be32(hook_addrs.match_rule, 4);
    hle_store_be32(hook_addrs.round_state, 8);
    uint16_t w1 = 0, w2 = 0;
    std::string err = capturing([&] { hook_offline_auto_skip(&w1, &w2); });
    EXPECT_EQ(w1 & w2 & 0x0800, 0x0800) << "game type 4: both ports without evidence";
    EXPECT_NE(err.find("offline: replays and round endings are skipped (QV_AUTO_SKIP_OFFLINE=1)"),
              std::string::npos);
    EXPECT_NE(err.find("START pressed on both ports after a round"), std::string::npos) << err;
    // 0x0100 is SELECT. While it is held the aid adds no START, yet it goes on counting frames:
    // one call above, 19 in the loop and one after it make the 21 reported once the round state
    // leaves 8.
    w1 = w2 = 0x0100;
    for (int i = 0; i < 19; i++)
        capturing([&] { hook_offline_auto_skip(&w1, &w2); });
    err = capturing([&] { hook_offline_auto_skip(&w1, &w2); });
    EXPECT_EQ((w1 | w2) & 0x0800, 0) << "SELECT held";
    hle_store_be32(hook_addrs.round_state, 5);
    err = capturing([&] { hook_offline_auto_skip(&w1, &w2); });
    EXPECT_NE(err.find("the part after round 1 lasted 21 frames (round state now 5)"), std::string::npos)
        << err;
}

} // namespace
