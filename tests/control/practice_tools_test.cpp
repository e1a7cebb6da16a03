// The practice driver's pieces on their own: the SELECT combinations, the delay line, the
// recorder and its slot pick, the counter trigger and the dummy behaviours.
#include <gtest/gtest.h>

#include <vector>

#include "control/practice_dummy.h"
#include "control/practice_input.h"
#include "control/practice_recorder.h"

namespace {

constexpr uint16_t S = PR_SELECT;

// The words go to the decoder one frame after another. The earlier ones only set up what is held,
// so a case can tell a fresh press from a button that was down already.
struct ComboCase {
    const char* name;
    bool on_right;
    std::vector<uint16_t> words;
    int command; // of the last word
};

TEST(PracticeCombo, Table) {
    // A button press gives its command on the frame it appears, so those cases end with the press.
    // A tap of a direction gives its command once the direction is let go, so those cases need a
    // third word: S, S | PR_UP, S gives 9 on the last one. With CROSS the held direction picks the
    // command, and forward and back depend on the side the player stands on.
    const ComboCase cases[] = {
        {"SELECT+CROSS neutral resets", false, {S, S | PR_CROSS}, 1},
        {"forward is right on the left", false, {S | PR_RIGHT, S | PR_RIGHT | PR_CROSS}, 2},
        {"forward is left on the right", true, {S | PR_LEFT, S | PR_LEFT | PR_CROSS}, 2},
        {"back gives 3", false, {S | PR_LEFT, S | PR_LEFT | PR_CROSS}, 3},
        {"down-forward gives 4", false, {S | PR_DOWN | PR_RIGHT, S | PR_DOWN | PR_RIGHT | PR_CROSS}, 4},
        {"down-back gives 5", false, {S | PR_DOWN | PR_LEFT, S | PR_DOWN | PR_LEFT | PR_CROSS}, 5},
        {"down gives none", false, {S | PR_DOWN, S | PR_DOWN | PR_CROSS}, 0},
        {"up-forward gives none", false, {S | PR_UP | PR_RIGHT, S | PR_UP | PR_RIGHT | PR_CROSS}, 0},
        {"SQUARE records", false, {S, S | PR_SQUARE}, 6},
        {"TRIANGLE plays", false, {S, S | PR_TRIANGLE}, 7},
        {"CIRCLE loops", false, {S, S | PR_CIRCLE}, 8},
        {"START remembers", false, {S, S | PR_START}, 13},
        {"tap up", false, {S, S | PR_UP, S}, 9},
        {"tap down", false, {S, S | PR_DOWN, S}, 10},
        {"tap forward", false, {S, S | PR_RIGHT, S}, 11},
        {"tap back on the right", true, {S, S | PR_RIGHT, S}, 12},
        {"diagonal tap none", false, {S, S | PR_UP | PR_RIGHT, S}, 0},
        {"held face button: no tap", false, {S | PR_SQUARE, S | PR_SQUARE | PR_UP, S | PR_SQUARE}, 0},
        {"no SELECT no command", false, {0, PR_CROSS}, 0},
        {"held CROSS is not new", false, {S | PR_CROSS, S | PR_CROSS}, 0},
    };
    for (const ComboCase& c : cases) {
        // Each case needs its own decoder, since the words seen before decide which presses are
        // new.
        PracticeComboDecoder d;
        int command = 0;
        bool latch = false;
        for (size_t i = 0; i < c.words.size(); i++) {
            int got = practice_combo_decode(d, c.words[i], c.on_right, &latch);
            // Only the last word's command is compared; what an earlier word gives is not checked.
            if (i + 1 == c.words.size()) command = got;
        }
        EXPECT_EQ(command, c.command) << c.name;
    }
}

// The latch marks buttons that still belong to a combination. It is set by the combination,
// survives SELECT being released while SQUARE is down, and drops only with a word of 0.
TEST(PracticeCombo, TheLatchHoldsUntilThePadIsNeutral) {
    PracticeComboDecoder d;
    bool latch = false;
    practice_combo_decode(d, S | PR_SQUARE, false, &latch);
    EXPECT_TRUE(latch);
    practice_combo_decode(d, PR_SQUARE, false, &latch);
    EXPECT_TRUE(latch) << "SELECT let go first: the square still belongs to the combination";
    practice_combo_decode(d, 0, false, &latch);
    EXPECT_FALSE(latch);
}

TEST(PracticeDelay, EachDelayGivesTheWordOfThatManyFramesBefore) {
    for (int32_t delay = 0; delay <= 6; delay++) {
        PracticeDelayLine line;
        // One neutral word goes in before the numbered ones, so frames that reach back past word 1
        // read 0. With delay 3, frame 3 gives 0 and frame 4 gives 1.
        practice_delay_line(line, 0, delay);
        std::vector<uint16_t> out;
        for (uint16_t i = 1; i <= 20; i++)
            out.push_back(practice_delay_line(line, i, delay));
        for (uint16_t i = 1; i <= 20; i++)
            EXPECT_EQ(out[i - 1], i > delay ? i - delay : 0) << "delay " << delay << " frame " << i;
    }
}

TEST(PracticeDelay, AChangedDelayRepeatsTheLastWordNotStaleOnes) {
    PracticeDelayLine line;
    // After ten frames without delay the last word given out is 10, which is what the line has to
    // repeat when the delay grows.
    for (uint16_t i = 1; i <= 10; i++)
        practice_delay_line(line, i, 0);
    // From 0 to 6: six frames of the last word (10), then the new words six frames late.
    std::vector<uint16_t> out;
    for (uint16_t i = 11; i <= 18; i++)
        out.push_back(practice_delay_line(line, i, 6));
    // Word 11 entered at frame 11, so it comes out at frame 17 and word 12 at frame 18. Simply
    // looking six frames back at frame 11 would give the stale word 5. In the check after this
    // one, a delay of 9 counts as 6, so frame 19 gives word 13.
    EXPECT_EQ(out, (std::vector<uint16_t>{10, 10, 10, 10, 10, 10, 11, 12}));
    // Past the range the delay is clamped.
    EXPECT_EQ(practice_delay_line(line, 19, 9), 13);
}

TEST(PracticeRecorder, The1200thFrameEndsTheRecordingAndLeadingNeutralWordsGo) {
    PracticeRecordings r;
    practice_record_toggle(r);
    ASSERT_EQ(r.recorder, PREC_RECORDING);
    // The first 50 words are neutral. They use up recording time like the others but are dropped
    // when the recording ends.
    for (int i = 0; i < PR_SLOT_FRAMES; i++)
        practice_record_step(r, i < 50 ? 0 : static_cast<uint16_t>(PR_RIGHT | PR_START | PR_SELECT));
    // No second toggle is needed: the step that brings the total to PR_SLOT_FRAMES stops the
    // recorder by itself.
    EXPECT_EQ(r.recorder, PREC_IDLE);
    EXPECT_EQ(r.counts[0], PR_SLOT_FRAMES - 50);
    EXPECT_EQ(r.slots[0][0], PR_RIGHT) << "START and SELECT are never stored";
    practice_record_step(r, PR_UP);
    EXPECT_EQ(r.counts[0], PR_SLOT_FRAMES - 50) << "at rest nothing is recorded";
}

TEST(PracticeRecorder, StoppingByToggleDropsLeadingNeutralWordsAndAllNeutralEmpties) {
    struct Case {
        std::vector<uint16_t> words;
        int32_t count;
        uint16_t first;
    };
    // Only neutral words before the first press go. In the first case the 0 between UP and DOWN is
    // kept as part of the timing, so five words become three. A recording without a press leaves
    // the slot with count 0.
    const Case cases[] = {
        {{0, 0, PR_UP, 0, PR_DOWN}, 3, PR_UP}, {{0, 0, 0}, 0, 0}, {{PR_CROSS}, 1, PR_CROSS}};
    for (const Case& c : cases) {
        PracticeRecordings r;
        practice_record_toggle(r);
        for (uint16_t w : c.words)
            practice_record_step(r, w);
        practice_record_toggle(r);
        EXPECT_EQ(r.counts[0], c.count);
        // With a count of 0 the slot's first word has no meaning, so it is not compared.
        if (c.count) {
            EXPECT_EQ(r.slots[0][0], c.first);
        }
    }
}

TEST(PracticeRecorder, PlayOnceAndLoop) {
    PracticeRecordings r;
    // The slot is filled by hand, so playback is tested without the recorder. Slots are numbered
    // from 0, which makes 8 the first number out of range.
    r.counts[2] = 2;
    r.slots[2][0] = PR_UP;
    r.slots[2][1] = PR_DOWN;
    EXPECT_FALSE(practice_play_slot(r, 1)) << "empty slot";
    EXPECT_FALSE(practice_play_slot(r, 8)) << "no ninth slot";
    ASSERT_TRUE(practice_play_slot(r, 2));
    uint16_t w = 0;
    ASSERT_TRUE(practice_play_step(r, &w));
    EXPECT_EQ(w, PR_UP);
    ASSERT_TRUE(practice_play_step(r, &w));
    EXPECT_EQ(w, PR_DOWN);
    // A slot played once reports its end on the step after the last word, and that same step puts
    // the recorder back to idle.
    EXPECT_FALSE(practice_play_step(r, &w));
    EXPECT_EQ(r.recorder, PREC_IDLE);
    r.selected = 2;
    r.recorder = PREC_PLAY_LOOP;
    r.play_slot = 2;
    // Position 2 equals the slot's count, the state a loop is in after its last word. The next
    // step has to wrap to word 0 and leave the position at 1, not stop as a single play does.
    r.position = 2;
    ASSERT_TRUE(practice_play_step(r, &w)) << "a loop starts again";
    EXPECT_EQ(w, PR_UP);
    EXPECT_EQ(r.position, 1);
}

TEST(PracticeSlotPick, Table) {
    PracticeRecordings r;
    EXPECT_FALSE(practice_pick_slot(r)) << "the selected slot is empty";
    // With random set, the pick is made among the slots that hold something and the selected slot
    // no longer matters.
    r.random = 1;
    EXPECT_FALSE(practice_pick_slot(r)) << "nothing recorded";
    r.counts[5] = 10;
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(practice_pick_slot(r));
        EXPECT_EQ(r.play_slot, 5u) << "one recorded slot is always the one";
    }
    r.counts[1] = 3;
    // The seed is set so that the result can be worked out: slots 1 and 5 are filled, and an odd
    // number modulo 2 is 1, the index of slot 5 in that list.
    r.rng = 1;
    // xorshift32 of 1 is 0x42021: odd, so the second of the two recorded slots.
    ASSERT_TRUE(practice_pick_slot(r));
    EXPECT_EQ(r.rng, 0x42021u);
    EXPECT_EQ(r.play_slot, 5u);
    r.random = 0;
    r.selected = 1;
    ASSERT_TRUE(practice_pick_slot(r));
    EXPECT_EQ(r.play_slot, 1u);
}

PracticeFighterView view(bool can_act, uint32_t klass, int32_t health) {
    PracticeFighterView v;
    v.can_act = can_act;
    v.klass = klass;
    v.health = health;
    return v;
}

// One exchange: the player attacks (its class a move's), the dummy is held for two frames, blocking
// or taking the damage, then free again.
int block_then_free(PracticeCounterTrigger& t, uint8_t mode, int32_t every, int32_t damage) {
    // The last argument is 100 in the first call and 100 - damage afterwards, so it differs from
    // the dummy's present health only in the first call, and a hit is seen as one drop. The sum
    // tells how often the exchange fired, not on which frame.
    PracticeFighterView p = view(false, 0x20, 100);
    int fired = 0;
    fired += practice_counter_check(t, mode, every, p, view(false, 0x30, 100 - damage), 100);
    fired += practice_counter_check(t, mode, every, p, view(false, 0x30, 100 - damage), 100 - damage);
    fired += practice_counter_check(t, mode, every, view(true, 0, 100), view(true, 0x10, 100 - damage),
                                    100 - damage);
    return fired;
}

TEST(PracticeCounter, EveryThirdBlockFires) {
    PracticeCounterTrigger t;
    std::vector<int> fired;
    // The same trigger is used for all six exchanges, because its count has to carry over from one
    // to the next and start again after firing.
    for (int i = 0; i < 6; i++)
        fired.push_back(block_then_free(t, 1, 3, 0));
    EXPECT_EQ(fired, (std::vector<int>{0, 0, 1, 0, 0, 1}));
}

TEST(PracticeCounter, ModesTable) {
    struct Case {
        uint8_t mode;
        int32_t damage;
        int fired;
    };
    // Mode 0 does not fire, mode 1 fires after a block, mode 2 after damage and mode 3 after
    // either. With every at 1, a single matching exchange is enough.
    const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {1, 5, 0}, {2, 0, 0}, {2, 5, 1}, {3, 0, 1}, {3, 5, 1}};
    for (const Case& c : cases) {
        PracticeCounterTrigger t;
        EXPECT_EQ(block_then_free(t, c.mode, 1, c.damage), c.fired)
            << "mode " << int(c.mode) << " damage " << c.damage;
        // The next, unlike exchange is judged on its own.
        bool second_is_hit = c.damage == 0;
        // The second exchange is the opposite of the first, on the same trigger. In mode 1 with
        // damage 5, the first gives 0 and the block after it must give 1, so a remembered hit may
        // not spoil the next exchange.
        int want = c.mode == 3 || (c.mode == 1 && !second_is_hit) || (c.mode == 2 && second_is_hit);
        EXPECT_EQ(block_then_free(t, c.mode, 1, second_is_hit ? 5 : 0), want)
            << "mode " << int(c.mode) << " second";
    }
}

struct BehaviourCase {
    uint8_t behaviour;
    uint32_t frame;
    uint16_t word;
};

TEST(PracticeBehaviour, SequencesOnTheLeftAndMirroredOnTheRight) {
    constexpr uint16_t F = PR_RIGHT, B = PR_LEFT;
    // The words are those for a dummy on the left. Many rows sit on either side of a change:
    // PB_WALK still gives F at frame 44, B at 45 and F again at 90.
    const BehaviourCase cases[] = {
        {PB_CROUCH, 0, PR_DOWN},   {PB_WALK, 0, F},
        {PB_WALK, 44, F},          {PB_WALK, 45, B},
        {PB_WALK, 90, F},          {PB_STEP, 0, PR_UP},
        {PB_STEP, 1, PR_UP},       {PB_STEP, 2, 0},
        {PB_STEP, 50, PR_DOWN},    {PB_STEP, 100, PR_UP},
        {PB_DASH, 1, F},           {PB_DASH, 2, 0},
        {PB_DASH, 4, F},           {PB_DASH, 19, F},
        {PB_DASH, 20, 0},          {PB_DASH, 62, F},
        {PB_BACKDASH, 4, B},       {PB_BACKDASH, 6, 0},
        {PB_BACKDASH, 50, B},      {PB_KBD, 4, B},
        {PB_KBD, 7, PR_UP | B},    {PB_KBD, 9, B},
        {PB_KBD, 27, 0},           {PB_KBD, 67, B},
        {PB_WAVEDASH, 4, PR_DOWN}, {PB_WAVEDASH, 6, PR_DOWN | F},
        {PB_WAVEDASH, 8, 0},       {PB_WAVEDASH, 19, PR_DOWN | F},
        {PB_WAVEDASH, 20, 0},      {PB_WAVEDASH, 64, F},
        {PB_GAME, 3, 0},
    };
    for (bool right : {false, true}) {
        for (const BehaviourCase& c : cases) {
            PracticeBehaviourState s;
            PracticeFighterView d;
            d.on_right = right;
            uint16_t w = 0;
            // The behaviour moves on one frame per call and cannot be asked for a frame directly,
            // so frame 45 takes 46 calls on a fresh state.
            for (uint32_t i = 0; i <= c.frame; i++)
                w = practice_dummy_behaviour(s, c.behaviour, d, 0);
            uint16_t want = right ? practice_mirror(c.word) : c.word;
            EXPECT_EQ(w, want) << practice_behaviour_names[c.behaviour] << " frame " << c.frame << " right "
                               << right;
        }
    }
}

TEST(PracticeBehaviour, BlockAfterTheFirstHitFor30FreeFrames) {
    PracticeBehaviourState s;
    PracticeFighterView d = view(true, 0x10, 100);
    practice_dummy_behaviour(s, PB_BLOCK, d, 100);
    EXPECT_EQ(practice_behaviour_action(s, PB_BLOCK), PR_ACTION_STAND);
    // Health 90 against the 100 passed as last argument is the hit that starts the blocking.
    d.health = 90;
    practice_dummy_behaviour(s, PB_BLOCK, d, 100);
    EXPECT_EQ(practice_behaviour_action(s, PB_BLOCK), PR_ACTION_BLOCK);
    // From here both healths are 90, so no new hit restarts the count. After 29 free frames the
    // dummy still blocks, and the thirtieth ends it.
    for (int i = 0; i < 29; i++)
        practice_dummy_behaviour(s, PB_BLOCK, d, 90);
    EXPECT_EQ(practice_behaviour_action(s, PB_BLOCK), PR_ACTION_BLOCK);
    practice_dummy_behaviour(s, PB_BLOCK, d, 90);
    EXPECT_EQ(practice_behaviour_action(s, PB_BLOCK), PR_ACTION_STAND);
    // The action depends on the behaviour asked for as well as on the state: the same state gives
    // the pad action for PB_WALK and -1 for PB_GAME.
    EXPECT_EQ(practice_behaviour_action(s, PB_WALK), PR_ACTION_PAD);
    EXPECT_EQ(practice_behaviour_action(s, PB_GAME), -1);
}

TEST(PracticeMirror, SwapsLeftAndRightOnly) {
    EXPECT_EQ(practice_mirror(PR_LEFT | PR_UP | PR_SQUARE), PR_RIGHT | PR_UP | PR_SQUARE);
    // Left and right held together swap into each other, so the word stays the same.
    EXPECT_EQ(practice_mirror(PR_RIGHT | PR_LEFT), PR_RIGHT | PR_LEFT);
    EXPECT_EQ(practice_mirror(0), 0);
}

} // namespace
