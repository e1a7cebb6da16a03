#pragma once
// What the renderers ask of the clip recorder above them (media/). The recorder defines
// `display_media_slots`, a constant table, whole before any static initialiser reads it. A null
// `clip_enabled` means clips are off; the others are then never called.
#include <cstdint>

struct DisplayMediaSlots {
    bool (*clip_enabled)();
    int64_t (*clip_clock_100ns)();
    // Takes a frame of 4-byte pixels (blue first when `bgra`): 1 when taken, and release(context)
    // follows exactly once; 0 when refused.
    int32_t (*clip_submit_frame)(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch,
                                 bool bgra, int64_t time, void (*release)(void*), void* context);
    void (*clip_request_save)();
};
extern const DisplayMediaSlots display_media_slots;
