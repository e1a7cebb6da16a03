#pragma once
// The training stage ("practice"): the title boots into its practice (start-game (10, 1)), whose
// dummy obeys the game's dummy action bytes, with a pause menu of its own, walls at both ends, a
// jab of known frames and loader threads that rest once the stage is loaded. "padscript=PATH"
// gives player 1's inputs from a file of lines "frame count buttons" (PadButtons, hexadecimal).
#include <cstdint>

#include "src/core/calls/ppu_context.h"

namespace title {

void practice_options(const char* arg);
bool practice_stage_on();
// The training stage runs: the versus words are its own.
bool practice_stage_holds();
// After the flows' set-up: the pad script read, the practice entry asked for.
void practice_stage_begin(PpuContext* ctx);
// The scene update's frame: true when the training stage (or its way in) took it.
bool practice_stage_frame(PpuContext* ctx, uint32_t frame);
// Player 1's buttons from the pad script for its next read (counted from 1), or `held` without one.
uint32_t practice_script_held(uint32_t port, uint32_t held);
// The loaders let go and the stage's line.
void practice_stage_end(PpuContext* ctx);

} // namespace title
