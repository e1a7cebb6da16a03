/*
 * Decides what the dummy does on its own in a frame: whether a counter-attack fires, which word a
 * scripted behaviour presses and which action value goes with it. The state lives with the caller,
 * which passes in the health of the frame before. practice_dummy_behaviour notes the hits that
 * practice_behaviour_action reads, so it has to run first in a frame.
 */
#include "control/practice_dummy.h"

#include <cstddef>

namespace {

constexpr uint32_t kClassMove = 0x10000;
constexpr uint32_t kBlockFreeFrames = 30;
constexpr uint32_t kWalkHalf = 45, kStepPeriod = 50, kStepPress = 2;

struct Step {
    uint16_t word;
    uint32_t frames;
};
constexpr uint16_t F = PR_RIGHT, B = PR_LEFT, U = PR_UP, D = PR_DOWN;
constexpr Step kDash[] = {{F, 2}, {0, 2}, {F, 16}, {0, 42}};
constexpr Step kBackdash[] = {{B, 2}, {0, 2}, {B, 2}, {0, 44}};
constexpr Step kKbd[] = {{B, 2}, {0, 2},     {B, 3}, {U | B, 2}, {B, 3}, {U | B, 2},
                         {B, 3}, {U | B, 2}, {B, 3}, {U | B, 2}, {B, 3}, {0, 40}};
constexpr Step kWavedash[] = {{F, 2},     {0, 2}, {D, 2}, {D | F, 2}, {0, 2}, {D, 2},
                              {D | F, 2}, {0, 2}, {D, 2}, {D | F, 2}, {0, 44}};

// Loops through the steps. kDash lasts 2 + 2 + 16 + 42 = 62 frames, so frame 65 is place 3, which
// falls in the second, neutral step.
template <size_t N> uint16_t sequence_word(const Step (&steps)[N], uint32_t frame) {
    uint32_t length = 0;
    for (const Step& s : steps)
        length += s.frames;
    uint32_t at = frame % length;
    for (const Step& s : steps) {
        if (at < s.frames) return s.word;
        at -= s.frames;
    }
    return 0;
}

// From class 0x10000 up, being able to act is not enough; the end window must be open too.
bool dummy_free(const PracticeFighterView& d) {
    return d.can_act && (d.klass < kClassMove || d.end_window);
}

} // namespace

bool practice_counter_check(PracticeCounterTrigger& t, uint8_t mode, int32_t every,
                            const PracticeFighterView& p, const PracticeFighterView& d, int32_t last_health) {
    if (mode == 0) {
        t = {};
        return false;
    }
    int32_t n = every < 2 ? 1 : every;
    bool damage = d.health < last_health;
    bool is_free = dummy_free(d);
    if (!t.armed) {
        // Arms only while the dummy is not free; the decision then waits until it is free again.
        if (!is_free && (damage || (p.klass >= 1 && p.klass <= 0xFFFF) || d.klass >= kClassMove)) {
            t.armed = true;
            if (damage || d.klass > 0xFFFF) t.hit_seen = true;
        }
        return false;
    }
    if (damage || d.klass > 0xFFFF) t.hit_seen = true;
    if (!is_free) return false;
    t.armed = false;
    t.last_hit = t.hit_seen;
    bool hit = t.hit_seen;
    t.hit_seen = false;
    // Mode 1 passes over hits and mode 2 over blocks, before counting. With every = 3 the third
    // matching event fires.
    if ((mode == 1 && hit) || (mode == 2 && !hit)) return false;
    if (++t.count >= n) {
        t.count = 0;
        return true;
    }
    return false;
}

uint16_t practice_dummy_behaviour(PracticeBehaviourState& s, uint8_t behaviour, const PracticeFighterView& d,
                                  int32_t last_health) {
    // A new behaviour starts its sequence at frame 0 and forgets earlier hits.
    if (behaviour != s.mode) s = PracticeBehaviourState{behaviour};
    uint32_t f = s.frame++;
    uint16_t w = 0;
    switch (behaviour) {
    case PB_BLOCK:
        if (d.health < last_health || (d.new_move && d.klass > 0xFFFF)) {
            s.hit = true;
            s.free_frames = 0;
        } else if (s.hit) {
            // Free frames must come in a row; one that is not free puts the count back to 0.
            s.free_frames = (d.can_act && (d.klass <= 0xFFFF || d.end_window)) ? s.free_frames + 1 : 0;
            if (s.free_frames >= kBlockFreeFrames) s.hit = false;
        }
        break;
    case PB_CROUCH:
        w = D;
        break;
    case PB_WALK:
        w = ((f / kWalkHalf) % 2 == 0) ? F : B;
        break;
    case PB_STEP:
        if (f % kStepPeriod < kStepPress) w = ((f / kStepPeriod) % 2 == 0) ? U : D;
        break;
    case PB_DASH:
        w = sequence_word(kDash, f);
        break;
    case PB_BACKDASH:
        w = sequence_word(kBackdash, f);
        break;
    case PB_KBD:
        w = sequence_word(kKbd, f);
        break;
    case PB_WAVEDASH:
        w = sequence_word(kWavedash, f);
        break;
    default:
        break;
    }
    return d.on_right ? practice_mirror(w) : w;
}

int32_t practice_behaviour_action(const PracticeBehaviourState& s, uint8_t behaviour) {
    // Relies on the order of the enum: everything from PB_CROUCH to PB_WAVEDASH is driven by pad
    // words.
    if (behaviour >= PB_CROUCH && behaviour <= PB_WAVEDASH) return PR_ACTION_PAD;
    if (behaviour == PB_BLOCK) return (s.mode == PB_BLOCK && s.hit) ? PR_ACTION_BLOCK : PR_ACTION_STAND;
    return -1;
}
