#pragma once
// The random layer's developer traces (QV_RAND_TRACE): call counts of rand() and of the game's
// generator by thread and caller, per-frame draw counts, call chains, and the LCG draw lines.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

constexpr const char* RB_RNG_LCG_LOG = "rb_lcg.log";
constexpr const char* RB_RNG_RAND_LOG = "rb_rand.log";
constexpr uint32_t RB_RNG_REPORT_MS = 10000;
constexpr int RB_RNG_FIGHT_CHAIN = 16, RB_RNG_CHAIN_TEXT = 24, RB_RNG_LCG_CHAIN = 14, RB_RNG_TLS_CHAIN = 10,
              RB_RNG_REACT_CHAIN = 3;
// The guest function whose presence in a shared draw's call chain counts it as the fight's.
constexpr const char* RB_RNG_FIGHT_FUNCTION = "func_00015498";

// Counts and sets emptied, files closed, level 0.
void rb_rand_trace_reset();
void rb_rand_trace_set_level(uint32_t level);
uint32_t rb_rand_trace_level();
void rb_rand_trace_open_lcg();
// Counting and tracing of one draw of the game's generator, before it is made.
void rb_rand_trace_draw(const PpuContext* ctx, bool priv, uint32_t scene_depth);
// Writes the call-count report when its period has passed (under the trace lock).
void rb_rand_trace_flush();
// Draw-context entry `i` of the calling thread: the fight function, and r3 at its entry.
uint32_t rb_rand_context_entry(uint32_t i, uint32_t* r3);
