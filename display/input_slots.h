#pragma once
// What the renderers ask of the pad back end above them (input/): a peek at a port that never
// waits. The back end defines `display_input_slots`, a constant table. A null `pad_peek` means
// no pad is known (0).
#include <cstdint>

struct DisplayInputSlots {
    // 1 with a sample younger than 100 ms (its buttons and whether the port is connected), 0
    // without, -1 while another thread holds the port.
    int (*pad_peek)(uint32_t port, uint32_t* buttons, bool* connected);
};
extern const DisplayInputSlots display_input_slots;
