/*
 * Reads the player's pad word, one call a frame, with the state kept in structs the caller owns.
 * practice_combo_decode compares the word with the previous one and turns input made under SELECT
 * into command codes, using practice_direction. practice_delay_line works apart from it and hands
 * each word back some calls later.
 */
#include "control/practice_input.h"

#include <algorithm>

#include "control/practice_types.h"

namespace {

constexpr int kNeutral = 5;

int command_for_cross(int direction) {
    switch (direction) {
    case 5:
        return 1;
    case 6:
        return 2;
    case 4:
        return 3;
    case 3:
        return 4;
    case 1:
        return 5;
    default:
        return 0;
    }
}

int command_for_tap(int tap) {
    switch (tap) {
    case 8:
        return 9;
    case 2:
        return 10;
    case 6:
        return 11;
    case 4:
        return 12;
    default:
        return 0;
    }
}

} // namespace

int practice_direction(uint16_t w, bool on_right) {
    // Opposite directions cancel out. Right and down together give 1 + 2 = 3 with on_right false
    // and 1 + 0 = 1 with it true.
    uint16_t fwd = on_right ? PR_LEFT : PR_RIGHT, back = on_right ? PR_RIGHT : PR_LEFT;
    bool f = w & fwd, b = w & back;
    int h = (b && !f) ? 0 : (f && !b) ? 2 : 1;
    bool up = w & PR_UP, down = w & PR_DOWN;
    int base = (up && !down) ? 7 : (down && !up) ? 1 : 4;
    return base + h;
}

int practice_combo_decode(PracticeComboDecoder& s, uint16_t w, bool on_right, bool* latch) {
    int d = practice_direction(w, on_right);
    int command = 0;
    if (!(w & PR_SELECT)) {
        s.pending_tap = 0;
        // The latch outlives SELECT until the whole pad is released, so buttons let go after
        // SELECT still belong to the combination.
        if (w == 0) s.latch = false;
    } else {
        s.latch = true;
        uint16_t newly = w & static_cast<uint16_t>(~s.previous);
        if (newly & PR_FACE) {
            s.pending_tap = 0;
            if (newly & PR_CROSS)
                command = command_for_cross(d);
            else if (newly & PR_SQUARE)
                command = 6;
            else if (newly & PR_TRIANGLE)
                command = 7;
            else
                command = 8;
        } else if (newly & PR_START) {
            s.pending_tap = 0;
            command = 13;
        } else if (d != s.previous_direction) {
            // A tap leaves neutral and comes straight back: 5, 6, 5 gives command 11, while 5, 6,
            // 3, 5 gives none.
            if (!(w & PR_FACE) && s.previous_direction == kNeutral)
                s.pending_tap = d;
            else if (d == kNeutral) {
                command = command_for_tap(s.pending_tap);
                s.pending_tap = 0;
            } else
                s.pending_tap = 0;
        }
    }
    if (latch) *latch = s.latch;
    s.previous_direction = d;
    s.previous = w;
    return command;
}

uint16_t practice_delay_line(PracticeDelayLine& s, uint16_t input, int32_t delay) {
    int32_t d = std::clamp(delay, 0, 6);
    if (d != s.delay) {
        // Going from delay 0 to 3, the next three calls return the last word and the fourth
        // returns the first new one.
        std::fill(s.ring, s.ring + PR_DELAY_RING, s.last);
        s.delay = d;
    }
    s.last = input;
    s.ring[s.count % PR_DELAY_RING] = input;
    uint16_t out = s.ring[(s.count - static_cast<uint32_t>(d)) % PR_DELAY_RING];
    s.count++;
    return out;
}
