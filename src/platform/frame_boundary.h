#pragma once
// The frame boundary: once per game frame on the main guest thread, after its frame-semaphore
// wait. It takes the key reads over, settles both players' inputs of the frame, keeps scene
// changes in step, reseeds the game's generators at agreed points and hashes the game state; in
// the offline late-input mode it only seeds the scene's generator and runs the late-input step.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

constexpr uint32_t HOOK_IGNORED_THREAD_LINES = 5;
constexpr int32_t HOOK_SELECT_SCREEN_MODE = 6;

// The handler's own state; the main thread alone writes it.
struct FrameBoundaryOwn {
    uint32_t last_pinned_seed = 0;
    uint32_t offline_seed = 0;
    bool offline_seed_set = false, offline_seed_done = false;
    uint32_t select_screens = 0;
    int32_t last_mode = -1;
    uint32_t mode_polls = 0; // the call counter the mode-manager poll takes
    uint32_t ignored_lines = 0;
    bool script_fight_read = false, script_fight = false;
};
extern FrameBoundaryOwn hook_boundary_own;

void hook_frame_boundary(PpuContext* ctx);
// Reseeds the game's generators with `seed`: its two seed functions, the thread-local generator
// record (pinned) and the seed word.
void hook_reseed_game(uint32_t seed);
// The QV_OFFLINE_SEED text as a signed 32-bit number in any base, clamped to the signed limits.
uint32_t hook_offline_seed_value(const char* text);
