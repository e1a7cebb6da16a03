#pragma once
// The aspect camera: with a console reporting 4:3 the game shows its own 4:3 presentation; with
// QV_ASPECT_CAMERA=16:9 two detours keep its cameras on the 16:9 framing (HUD 4:3) and the
// renderer widens the middle 4:3 of the 3D picture.
#include <cstdint>

#include "src/core/calls/game_library.h"

namespace aspect_us {
constexpr uint32_t CAMERA_SETUP = 0x000816D4, CAMERA_SET_MODE = 0x00080F10, CAMERA_POINTER = 0x0046984C;
} // namespace aspect_us
constexpr uint32_t ASPECT_CAMERA_WORD = 0x1E4;
constexpr uint32_t ASPECT_BITS_4_3 = 0x3FAAAAAB, ASPECT_BITS_16_9 = 0x3FE38E39;

void game_aspect_camera_init();
void game_aspect_camera_install();
void game_aspect_camera_setup_hook(PpuContext* ctx);
void game_aspect_set_mode_hook(PpuContext* ctx);
// The detours' steps around the game's own function `original` (tests call them directly).
void aspect_camera_setup(PpuContext* ctx, PpuHostFunction original);
void aspect_set_mode(PpuContext* ctx, PpuHostFunction original);
// Tests: the installer as if it had not run, the message counters at 0.
void game_aspect_camera_reset();
