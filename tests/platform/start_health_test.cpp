/*
 * Checks the two frame-by-frame policies of an online fight: when START may pass, be pressed for
 * both players or be taken out, and when training health is refilled or given up. Each step reads
 * the previous frame's record from a ring and stores its own, so a decision depends on the frames
 * before it as well as on the current input. Tests therefore feed consecutive frames to build up
 * history and jump ahead to drop it. Both rings are global and are cleared around each test.
 */
#include "src/platform/start_health.h"

#include <vector>

#include "src/platform/hook_state.h"
#include "test_support.h"

namespace {

// Values for the round state; the rules depend on them, so the names say which part of a round a
// test is in.
constexpr uint32_t kIntro = 1, kAfterRound = 8, kFighting = 5;

// The defaults describe an undecided fight that stays in the fight mode; a next mode of 6 means
// the select screen follows.
HookStartInput fight_state(uint32_t round_state, uint8_t decided = 0, uint32_t next_mode = 4) {
    return {1, 17, decided, next_mode, round_state};
}

NetInput pressing(bool start, bool select = false) {
    NetInput in = hook_neutral_input();
    in.buttons = static_cast<uint16_t>((start ? HOOK_BUTTON_START : 0) | (select ? HOOK_BUTTON_SELECT : 0));
    return in;
}

class StartHealth : public testing::Test {
  protected:
    void SetUp() override { hook_clear_policy_buffers(); }
    void TearDown() override { hook_clear_policy_buffers(); }
    // Feeds one frame to the policy and returns its decision. The history lives in
    // hook_start_ring, so the order and spacing of f matter to the result.
    int start(uint32_t f, const HookStartInput& in, bool p1, bool p2, bool auto_round = false,
              bool auto_intro = false) {
        NetInput inputs[2] = {pressing(p1), pressing(p2)};
        return hook_start_press_step(hook_start_ring, f, in, inputs, auto_round, auto_intro);
    }
};

// Player 1 presses alone in frames 100 to 109, which has no effect. Player 2 follows at 110, after
// player 1 has let go, and that is enough: the presses need not overlap.
TEST_F(StartHealth, IntroStartNeedsBothThenPulses) {
    for (uint32_t f = 100; f < 110; f++)
        EXPECT_EQ(start(f, fight_state(kIntro), true, false), HOOK_START_TAKE_OUT) << f;
    std::vector<int> got;
    for (uint32_t f = 110; f < 150; f++)
        got.push_back(start(f, fight_state(kIntro), false, f == 110));
    // The press comes as a pulse of 3 frames in every 20, here 110 to 112 and 130 to 132, even
    // though nobody holds the button any more.
    for (uint32_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], i % 20 < 3 ? HOOK_START_PRESS : HOOK_START_TAKE_OUT) << i;
    EXPECT_EQ(start(150, fight_state(kFighting), true, true), HOOK_START_TAKE_OUT) << "no pause online";
}

// The frames lie ten apart, so each call starts without history and tests one rule alone. Each
// automatic rule works in its own round state, and neither covers the other's.
TEST_F(StartHealth, AutoSkipRulesPressForBoth) {
    EXPECT_EQ(start(10, fight_state(kAfterRound), false, false, true), HOOK_START_PRESS);
    EXPECT_EQ(start(20, fight_state(kIntro), false, false, false, true), HOOK_START_PRESS);
    EXPECT_EQ(start(30, fight_state(kAfterRound), false, false, false, true), HOOK_START_TAKE_OUT);
    EXPECT_EQ(start(40, fight_state(kAfterRound, 0, 6), true, true), HOOK_START_TAKE_OUT)
        << "select screen next";
    EXPECT_EQ(start(50, fight_state(40), true, true), HOOK_START_TAKE_OUT) << "round state out of range";
}

// Decided from frame 200 on, the match takes START out for 40 frames, 200 to 239, and lets it pass
// from 240. With the select screen next, it stays taken out.
TEST_F(StartHealth, AfterADecidedMatchStartPassesFromTheFortiethFrame) {
    struct Case {
        uint32_t next_mode;
        int after;
    };
    for (Case c : {Case{4, HOOK_START_PASS}, Case{6, HOOK_START_TAKE_OUT}}) {
        // Both cases use the same frame numbers, so the first one's history must go.
        hook_clear_policy_buffers();
        // An undecided frame just before 200 lets the policy see the match become decided.
        start(199, fight_state(kFighting), false, false);
        for (uint32_t f = 200; f < 240; f++)
            EXPECT_EQ(start(f, fight_state(kFighting, 1, c.next_mode), true, true), HOOK_START_TAKE_OUT) << f;
        EXPECT_EQ(start(240, fight_state(kFighting, 1, c.next_mode), false, false), c.after);
        EXPECT_EQ(start(241, fight_state(kFighting, 1, c.next_mode), false, false), c.after);
    }
}

// Presses and counts carry over only from the frame directly before. At 500 player 1's earlier
// press is forgotten, so player 2 alone is not enough.
TEST_F(StartHealth, AJumpStartsTheHistoryAfresh) {
    start(100, fight_state(kIntro), true, false);
    EXPECT_EQ(start(101, fight_state(kIntro), false, true), HOOK_START_PRESS);
    EXPECT_EQ(start(500, fight_state(kIntro), false, true), HOOK_START_TAKE_OUT) << "slot 499 holds no frame";
    NetInput inputs[2] = {pressing(false, true), pressing(false)};
    HookHealthInput in{1, {500, 500}, {1000, 1000}};
    // These are 59 frames, one short of the 60 needed. If the count survived the jump, frame 2000
    // would be the 60th and would set health.
    for (uint32_t f = 1000; f < 1059; f++)
        EXPECT_EQ(hook_health_refill_step(hook_health_ring, f, in, inputs).set[0], 0) << f;
    EXPECT_EQ(hook_health_refill_step(hook_health_ring, 2000, in, inputs).set[0], 0) << "counts start afresh";
}

// Two rules come due together at frame 60: player 1 has held SELECT and gives up, so health is set
// to 0, while player 2's unchanged 700 is refilled to 1000.
TEST_F(StartHealth, HealthRules) {
    NetInput holding[2] = {pressing(false, true), pressing(false)};
    HookHealthInput in{1, {500, 700}, {1000, 1000}};
    std::vector<int> gave_up_frames;
    for (uint32_t f = 1; f <= 70; f++) {
        HookHealthDecision d = hook_health_refill_step(hook_health_ring, f, in, holding);
        EXPECT_TRUE(d.valid);
        if (f >= 60) {
            EXPECT_EQ(d.set[0], f == 60) << f;
            if (d.set[0]) {
                EXPECT_EQ(d.value[0], 0);
            }
            // Feeds the new value back as the game would, so the following frames show that giving
            // up happens once.
            in.health[0] = 0;
        }
        if (d.gave_up[0]) gave_up_frames.push_back(static_cast<int>(f));
        EXPECT_EQ(d.refilled[1], f == 60) << "P2's health held for 60 frames: " << f;
        if (d.refilled[1]) {
            EXPECT_EQ(d.value[1], 1000);
        }
        EXPECT_EQ(d.kept[0], 0) << f;
    }
    EXPECT_EQ(gave_up_frames, std::vector<int>{60});
    NetInput idle[2] = {pressing(false), pressing(false)};
    // Player 1 is below zero with a maximum of 0x20000, so health is kept up but capped at
    // 0x10000. Player 2's maximum is 0, which leaves no value to refill to.
    HookHealthInput low{1, {-5, 0}, {0x20000, 0}};
    HookHealthDecision d = hook_health_refill_step(hook_health_ring, 71, low, idle);
    EXPECT_EQ(d.kept[0], 1);
    EXPECT_EQ(d.value[0], 0x10000) << "capped";
    EXPECT_EQ(d.set[1], 0) << "no full health known";
    // With the first field at 0 the policy is off: the decision is not valid and sets nothing,
    // whatever the health and buttons are.
    HookHealthInput off{0, {1, 1}, {10, 10}};
    d = hook_health_refill_step(hook_health_ring, 72, off, holding);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.set[0] | d.set[1], 0);
}

} // namespace
