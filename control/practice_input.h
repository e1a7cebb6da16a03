#pragma once
// What the player's pad word means to the tools: the SELECT combinations and the input delay.
#include <cstdint>

struct PracticeComboDecoder {
    uint16_t previous = 0;
    int previous_direction = 5;
    int pending_tap = 0;
    bool latch = false;
};

// The direction of a word in numpad notation, forward being away from the side the player is on.
int practice_direction(uint16_t word, bool on_right);
// The command code the word gives (0 none); `latch` says whether SELECT still holds the pad.
int practice_combo_decode(PracticeComboDecoder& d, uint16_t word, bool on_right, bool* latch);

constexpr int PR_DELAY_RING = 8;
struct PracticeDelayLine {
    uint16_t ring[PR_DELAY_RING] = {};
    uint16_t last = 0;
    uint32_t count = 0;
    int32_t delay = 0;
};
// The input of `delay` frames earlier (0..6); a changed delay repeats the last word meanwhile.
uint16_t practice_delay_line(PracticeDelayLine& d, uint16_t input, int32_t delay);
