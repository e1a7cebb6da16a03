/*
 * Records the player's words into slots and hands them back one at a time; the state lives in the
 * PracticeRecordings the caller passes in. The recorder field says what runs, position is the next
 * word to play, and counts bounds what is read from a slot. A recording goes from a toggle through
 * record steps to a second toggle or a full slot. Playback picks a slot first, then play steps run
 * through its words.
 */
#include "control/practice_recorder.h"

#include <algorithm>

const char* const practice_behaviour_names[PR_BEHAVIOURS] = {"game", "block",    "crouch", "walk",    "step",
                                                             "dash", "backdash", "kbd",    "wavedash"};

int practice_recorded_slots(const PracticeRecordings& r) {
    int n = 0;
    for (int32_t c : r.counts)
        n += c > 0;
    return n;
}

// Zero maps to zero, so the state must start from a non-zero seed or the random pick would never
// change.
uint32_t practice_xorshift32(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void practice_recorder_stop(PracticeRecordings& r) {
    r.recorder = PREC_IDLE;
    r.position = 0;
}

void practice_recordings_clear(PracticeRecordings& r) {
    std::fill(&r.slots[0][0], &r.slots[0][0] + PR_SLOTS * PR_SLOT_FRAMES, uint16_t{0});
    std::fill(r.counts, r.counts + PR_SLOTS, 0);
    r.selected = r.play_slot = 0;
    r.position = 0;
    r.random = 0;
    r.recorder = PREC_IDLE;
    r.rng = PR_RNG_SEED;
}

void practice_drop_leading_neutral(PracticeRecordings& r, uint32_t slot) {
    if (slot >= PR_SLOTS) return;
    int32_t n = std::clamp(r.counts[slot], 0, PR_SLOT_FRAMES);
    uint16_t* s = r.slots[slot];
    int32_t first = 0;
    while (first < n && s[first] == 0)
        first++;
    // Words 0, 0, 5, 0, 7 become 5, 0, 7 with a count of 3: a neutral word after the first input
    // stays, as it is part of the timing.
    std::copy(s + first, s + n, s);
    r.counts[slot] = n - first;
}

void practice_record_step(PracticeRecordings& r, uint16_t word) {
    if (r.recorder != PREC_RECORDING || r.selected >= PR_SLOTS) return;
    int32_t& n = r.counts[r.selected];
    if (n < PR_SLOT_FRAMES) r.slots[r.selected][n++] = word & PR_SLOT_MASK;
    if (n >= PR_SLOT_FRAMES) {
        practice_recorder_stop(r);
        practice_drop_leading_neutral(r, r.selected);
    }
}

bool practice_pick_slot(PracticeRecordings& r) {
    if (!r.random) {
        r.play_slot = r.selected;
        return r.selected < PR_SLOTS && r.counts[r.selected] > 0;
    }
    uint32_t recorded = static_cast<uint32_t>(practice_recorded_slots(r));
    if (recorded == 0) return false;
    r.rng = practice_xorshift32(r.rng);
    // Takes the k-th slot that holds words: with slots 1, 4 and 6 recorded and k = 1, slot 1 is
    // passed over and slot 4 is chosen.
    uint32_t k = r.rng % recorded;
    for (uint32_t s = 0; s < PR_SLOTS; s++) {
        if (r.counts[s] <= 0) continue;
        if (k-- == 0) {
            r.play_slot = s;
            break;
        }
    }
    return true;
}

bool practice_play_step(PracticeRecordings& r, uint16_t* out) {
    if (r.recorder != PREC_PLAY_ONCE && r.recorder != PREC_PLAY_LOOP) return false;
    if (r.play_slot < PR_SLOTS && r.position < std::min(r.counts[r.play_slot], PR_SLOT_FRAMES)) {
        *out = r.slots[r.play_slot][r.position++];
        return true;
    }
    // A loop picks again on each pass, so random play can change slots between passes. Word 0 goes
    // out right here, hence position 1.
    if (r.recorder == PREC_PLAY_LOOP && practice_pick_slot(r) && r.counts[r.play_slot] > 0) {
        *out = r.slots[r.play_slot][0];
        r.position = 1;
        return true;
    }
    practice_recorder_stop(r);
    return false;
}

bool practice_play_slot(PracticeRecordings& r, int32_t n) {
    practice_recorder_stop(r);
    if (n < 0) {
        // Random choice is switched on for this one pick and then put back, so the setting itself
        // survives.
        uint8_t keep = r.random;
        r.random = 1;
        bool ok = practice_pick_slot(r);
        r.random = keep;
        if (!ok) return false;
    } else {
        if (n >= PR_SLOTS || r.counts[n] <= 0) return false;
        r.play_slot = static_cast<uint32_t>(n);
    }
    r.recorder = PREC_PLAY_ONCE;
    r.position = 0;
    return true;
}

void practice_record_toggle(PracticeRecordings& r) {
    if (r.recorder == PREC_RECORDING) {
        practice_recorder_stop(r);
        practice_drop_leading_neutral(r, r.selected);
        return;
    }
    if (r.selected >= PR_SLOTS) return;
    r.recorder = PREC_RECORDING;
    // The slot's old words are given up as soon as recording starts, even if no new ones follow.
    r.counts[r.selected] = 0;
    r.position = 0;
}
