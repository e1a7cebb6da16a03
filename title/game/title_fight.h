#pragma once
// The fight over the pad fighters: a lifted scene update a frame that moves, strikes, guards,
// damages and counts the rounds of a best-of-three match, its state all in guest memory so that a
// restore of guest memory rewinds all of it. The options: "demo" (built-in inputs that decide a
// match), "hz=N" (the frame pace), "dirty=N" (heap pages rewritten each frame), "nondet" (a host
// clock reading written into the fight), "freeze=F" (the scene update of frame F never returns).
#include <cstdint>

#include "src/core/calls/ppu_context.h"

namespace title {

void fight_options(const char* arg);
// The frame period the vsync thread keeps and the pace checks hold it to.
uint64_t fight_frame_period_us();
// Before the loop, after the fighters' start: the match's words, the dirty block.
void fight_begin(PpuContext* ctx);
// Each frame after the pads' read: the scene update.
void fight_frame(PpuContext* ctx, uint32_t frame);
// The next round after one that ended: its intro from the start, both fighters at their start.
void fight_next_round();
// A strike of `striker` that lands: the damage it does, a guard and its chance of breaking counted.
uint32_t fight_strike_damage(PpuContext* ctx, uint32_t striker, uint32_t frame);
// FNV-1a 64 of both fighter records (their first words aside).
uint64_t fight_hash();

void f_scene_update(PpuContext* ctx);
// r3 = a ';'-separated list of the fight's options in guest memory, or 0: what the main loop does
// before its first frame (the fighters at their start, then the match), for callers without it.
void f_fight_begin(PpuContext* ctx);

} // namespace title
