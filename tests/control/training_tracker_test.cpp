// The frame-advantage tracker on recorded views: a scripted attacker and defender a frame at a
// time, and the result labels.
#include "control/training_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// The two classes lie on either side of 0xFFFF, which is how the views tell an attacker's own move
// from a hit's stun.
constexpr uint32_t kMove = 0x20, kStun = 0x10010;
constexpr float kStand = 100;

// The idle fighter both scripts start from. Fields not set here keep the defaults of
// TrainingFighterView, so a script only writes what differs on a frame.
TrainingFighterView free_view() {
    TrainingFighterView v;
    v.can_act = true;
    v.neutral_move = true;
    v.health = 100;
    v.y = kStand;
    return v;
}

// An attack: pressed at `start`, active from start + startup - 1 for `active` frames, then
// recovery frames until it is free again.
struct Attack {
    uint64_t start;
    uint32_t startup, active, recovery;
    uint16_t button = 0x0080;
    bool busy(uint64_t f) const { return f >= start && f < start + startup + active - 1 + recovery; }
    bool is_active(uint64_t f) const { return f >= start + startup - 1 && f < start + startup - 1 + active; }
    // One less than the end used in is_active, which is exclusive: 5 + 10 + 2 - 2 = 15 for the
    // jab.
    uint64_t last_active() const { return start + startup + active - 2; }
};

// The view depends on the frame number alone, so frames can be asked for in any order. If two
// attacks overlapped, the later one in the list would set the fields both of them write.
TrainingFighterView attacker_at(uint64_t f, const std::vector<Attack>& attacks) {
    TrainingFighterView v = free_view();
    for (const Attack& a : attacks) {
        if (!a.busy(f)) continue;
        v.can_act = false;
        v.neutral_move = false;
        v.klass = kMove;
        // The new move and its button show on the first frame only; the rest of the move has no
        // input.
        v.new_move = f == a.start;
        if (f == a.start) v.input = a.button;
        v.active = a.is_active(f);
    }
    return v;
}

// The defender held from `from` until `until` (free again then), taking `damage` once.
struct Reaction {
    uint64_t from, until;
    int32_t damage = 0;
    bool down = false;
    float y = kStand;
};

TrainingFighterView defender_at(uint64_t f, const std::vector<Reaction>& reactions) {
    TrainingFighterView v = free_view();
    int32_t lost = 0;
    for (const Reaction& r : reactions) {
        // Counted before the skip below, so lost health stays lost once the reaction is over. Two
        // hits of 10 from frames 13 and 21 give 90 and then 80 for the rest of the run.
        if (f >= r.from) lost += r.damage;
        if (f < r.from || f >= r.until) continue;
        v.can_act = false;
        v.neutral_move = false;
        // A guard shows as class 0; a hit's stun as a class above 0xFFFF.
        v.klass = r.damage ? kStun : 0;
        v.new_move = f == r.from;
        v.down = r.down;
        v.y = r.y;
    }
    v.health = 100 - lost;
    return v;
}

// Feeds a fresh tracker frame by frame from 0, as it keeps its state between calls. A call can
// finish several results, so the first n are copied out before the next frame is tracked.
std::vector<TrainingResult> run(uint64_t frames, const std::function<TrainingFighterView(uint64_t)>& p1,
                                const std::function<TrainingFighterView(uint64_t)>& p2) {
    TrainingTracker t;
    std::vector<TrainingResult> out;
    for (uint64_t f = 0; f < frames; f++) {
        int n = training_track(t, p1(f), p2(f));
        for (int i = 0; i < n; i++)
            out.push_back(t.results[i]);
    }
    return out;
}

// The jab is active on frames 14 and 15, which are its 10th and 11th. The attacker is free on 28
// and the defender on 26, so the advantage is 26 - 28 = -2.
TEST(TrainingTracker, ABlockedJabIsMinusTwo) {
    Attack jab{5, 10, 2, 12};
    // Contact on the jab's second active frame: the defender blocks from then until 2 frames
    // before the jab recovers.
    uint64_t free_at = jab.start + 10 + 2 - 1 + 12;
    auto r = run(
        60, [&](uint64_t f) { return attacker_at(f, {jab}); },
        [&](uint64_t f) {
            return defender_at(f, {{jab.last_active(), free_at - 2}});
        });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, TRK_BLOCK);
    EXPECT_EQ(r[0].player, 0u);
    // Startup is the first active frame of the run, 14, although contact comes one frame later.
    EXPECT_EQ(r[0].startup, 10u);
    EXPECT_EQ(r[0].active_end, 11u);
    EXPECT_EQ(r[0].noadv, 0);
    EXPECT_EQ(r[0].adv, -2);
}

// The active runs start on frames 12 and 20, the 8th and 16th of a move that began on 5, and each
// result carries the startup of its own run.
TEST(TrainingTracker, ATwoHitStringGivesNoAdvantageThenTheAdvantage) {
    // One move with two active runs: the first hit's result comes when the second run starts.
    auto p1 = [](uint64_t f) {
        TrainingFighterView v = free_view();
        if (f >= 5 && f < 40) {
            v.can_act = v.neutral_move = false;
            v.klass = kMove;
            v.new_move = f == 5;
            v.input = f == 5 ? 0x0080 : 0;
            v.active = (f >= 12 && f < 14) || (f >= 20 && f < 22);
        }
        return v;
    };
    // The defender is free for frame 20 between the hits, while the attacker stays busy until 40.
    // The first hit therefore has no advantage to give; the second has 43 - 40 = 3.
    auto p2 = [](uint64_t f) { return defender_at(f, {{13, 20, 10}, {21, 43, 10}}); };
    auto r = run(80, p1, p2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kind, TRK_HIT);
    EXPECT_EQ(r[0].noadv, 1);
    EXPECT_EQ(r[0].startup, 8u);
    EXPECT_EQ(r[1].kind, TRK_HIT);
    EXPECT_EQ(r[1].noadv, 0);
    EXPECT_EQ(r[1].startup, 16u);
    EXPECT_EQ(r[1].adv, 3);
}

// A move that touches nobody reports its whole length: busy from frame 5, free on 28, so 23
// frames.
TEST(TrainingTracker, AWhiffCountsItsFramesAndAKnockdownCutsItShort) {
    Attack jab{5, 10, 2, 12};
    auto r = run(
        60, [&](uint64_t f) { return attacker_at(f, {jab}); }, [](uint64_t) { return free_view(); });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, TRK_WHIFF);
    EXPECT_EQ(r[0].total, 23u);
    EXPECT_EQ(r[0].noadv, 0);
    // Knocked down after its active frames: a whiff without a total.
    auto p1 = [&](uint64_t f) {
        TrainingFighterView v = attacker_at(f, {jab});
        // The last active frame is 15, so the fall on 17 lands in recovery. The move never reaches
        // its own end, and noadv marks that its length is not known.
        if (f >= 17 && f < 50) {
            v.down = true;
            v.can_act = false;
        }
        return v;
    };
    r = run(60, p1, [](uint64_t) { return free_view(); });
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0].kind, TRK_WHIFF);
    EXPECT_EQ(r[0].noadv, 1);
}

// The `down` flag stays false here. The height alone, 150 against a standing 100, has to turn the
// hit into a knockdown, whose label shows KND in place of a number.
TEST(TrainingTracker, ADefenderKnockedIntoTheAirIsDown) {
    Attack launcher{5, 8, 3, 20};
    auto r = run(
        80, [&](uint64_t f) { return attacker_at(f, {launcher}); },
        [&](uint64_t f) {
            return defender_at(f, {{launcher.last_active(), 60, 20, false, kStand * 1.5f}});
        });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, TRK_DOWN);
    char label[TRAINING_LABEL_BYTES], value[TRAINING_VALUE_BYTES];
    int colour = -1;
    training_result_label(r[0], false, label, value, &colour);
    EXPECT_STREQ(value, "KND");
    EXPECT_EQ(colour, TC_DOWN);
}

// The attacker is free on frame 21 and the defender on 30, so the advantage is 9. The defender
// presses on odd frames but never starts a move, so no new move confirms the frame it became free.
// The tracker settles on 30 only after waiting, at frame 51.
TEST(TrainingTracker, ADefenderPressingButtonsGetsItsTickAfter21Frames) {
    Attack jab{5, 10, 2, 5};
    uint64_t free_at = 30;
    auto p2 = [&](uint64_t f) {
        TrainingFighterView v = defender_at(f, {{jab.last_active(), free_at}});
        if (f > jab.last_active() && (f % 2)) v.input = 0x0010; // presses all along, starts nothing
        return v;
    };
    auto r = run(
        120, [&](uint64_t f) { return attacker_at(f, {jab}); }, p2);
    ASSERT_EQ(r.size(), 1u);
    // Free from frame 30 after pressing: that tick counts once more than 20 frames have passed.
    uint64_t attacker_free = jab.start + 10 + 2 - 1 + 5;
    // Both sides are made signed before the subtraction, which would wrap in unsigned numbers if
    // the defender were free first.
    EXPECT_EQ(r[0].adv, static_cast<int32_t>(free_at) - static_cast<int32_t>(attacker_free));
    EXPECT_EQ(r[0].tick, free_at + 21);
}

// Equal startup and end print as one number, different ones as a span, and zeros leave the frame
// part out. An advantage carries its sign even at +0. With noadv the value is empty and the colour
// neutral, whatever adv holds, as the counter hit with 5 shows.
TEST(TrainingTracker, LabelsTable) {
    struct Case {
        TrainingResult r;
        bool german;
        const char* label;
        const char* value;
        int colour;
    };
    // The player is not a parameter and keeps its default, which prints as P1; the one P2 result
    // sets it afterwards.
    auto make = [](uint8_t kind, uint32_t startup, uint32_t end, int32_t adv, uint8_t noadv = 0,
                   uint8_t counter = 0, uint32_t total = 0) {
        TrainingResult r;
        r.kind = kind;
        r.startup = startup;
        r.active_end = end;
        r.adv = adv;
        r.noadv = noadv;
        r.counter = counter;
        r.total = total;
        return r;
    };
    TrainingResult p2 = make(TRK_HIT, 12, 14, 3);
    p2.player = 1;
    const Case cases[] = {
        {make(TRK_BLOCK, 10, 10, -2), false, "P1  i10  BLOCK", "-2", TC_MINUS},
        {make(TRK_BLOCK, 10, 11, 0), true, "P1  i10~11  GEBLOCKT", "+0", TC_NEUTRAL},
        {p2, false, "P2  i12~14  HIT", "+3", TC_PLUS},
        {p2, true, "P2  i12~14  TREFFER", "+3", TC_PLUS},
        {make(TRK_COUNTER, 0, 0, 5), true, "P1  KONTER", "+5", TC_PLUS},
        {make(TRK_COUNTER, 0, 0, 5, 1), false, "P1  COUNTER HIT", "", TC_NEUTRAL},
        {make(TRK_WHIFF, 10, 11, 0, 0, 0, 23), false, "P1  i10~11  WHIFF", "23F", TC_WHIFF},
        {make(TRK_WHIFF, 10, 11, 0, 1), true, "P1  i10~11  DANEBEN", "", TC_NEUTRAL},
        {make(TRK_DOWN, 8, 8, 0, 0, 1), false, "P1  i8  COUNTER HIT", "KND", TC_DOWN},
        {make(TRK_DOWN, 8, 8, 0, 0, 0), true, "P1  i8  TREFFER", "KND", TC_DOWN},
    };
    for (const Case& c : cases) {
        char label[TRAINING_LABEL_BYTES], value[TRAINING_VALUE_BYTES];
        // Both buffers and the colour are new for each case, so nothing carries over from the case
        // before.
        int colour = -1;
        training_result_label(c.r, c.german, label, value, &colour);
        EXPECT_STREQ(label, c.label);
        EXPECT_STREQ(value, c.value) << c.label;
        EXPECT_EQ(colour, c.colour) << c.label;
    }
}

} // namespace
