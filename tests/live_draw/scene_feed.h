#pragma once
// The stand-in's scene fed as methods to a live-draw renderer brought up over the title's own
// guest memory: the stage and two fighters a frame.
#include <cstdint>

#include "display/ticker.h"
#include "live_draw/bring_up.h"
#include "live_draw/callbacks.h"
#include "rsx/gcm_io.h"
#include "title/game/gcm_scene.h"

inline constexpr uint32_t kSceneDraws = 3;

// The stand-in's scene fed to the renderer: the stage and two fighters each frame.
struct SceneFeed {
    void put(uint32_t m, const uint32_t* words, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            ld_feed_method(m + 4 * i, words[i]);
    }
};

inline bool scene_up() {
    constexpr uint32_t kOffsetOut = 0x0F000000; // where the mapping's IO offset is written
    cellGcmInit(GCM_MIN_COMMAND_SIZE, title::kGcmIoSize, title::kGcmRing);
    cellGcmMapMainMemory(title::kGcmMainMemory, title::kGcmMainSize, kOffsetOut);
    title::scene_write_data();
    ld_set_display_buffer(0, 0, title::kGcmDisplayBuffers[0], title::kScenePitch, 1280, 720);
    return ld_init(0, 1280, 720, display_guest_pointer, nullptr) == 0;
}
