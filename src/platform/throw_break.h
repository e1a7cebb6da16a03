#pragma once
// The online throw-break rule: for one evaluation of the fighter's current timed input-command
// list, every timed entry's end frame is pushed back by the input delay, the game's evaluator
// runs, and the list is put back. Both PCs must run it alike, so asking for it without the detour
// ends the process.
#include <cstdint>

#include "src/core/calls/game_library.h"

namespace throw_break_us {
constexpr uint32_t EVALUATOR = 0x000EF7BC, FIGHTER_A = 0x10090040, FIGHTER_B = 0x10090910;
} // namespace throw_break_us

constexpr uint32_t THROW_BREAK_ENTRIES = 128, THROW_BREAK_ENTRY_BYTES = 24;
constexpr int32_t THROW_BREAK_DELAY_MAX = 30;
constexpr uint32_t THROW_BREAK_LOG_LINES = 4096;

// One evaluation's changes: the end words widened and their old values.
struct ThrowBreakWidening {
    uint32_t address[THROW_BREAK_ENTRIES];
    uint16_t old_end[THROW_BREAK_ENTRIES];
    uint32_t count;
    uint8_t* base;
};

// Widens the list at guest `list` (of memory at `base`) by `delay` (clamped to 0..30) when the
// whole list up to its end marker is well formed; records what it changed.
void throw_break_widen(uint8_t* base, uint32_t list, int32_t delay, ThrowBreakWidening* w);
// Writes the recorded old values back, the last first.
void throw_break_restore(const ThrowBreakWidening& w);

// Maps the evaluator and the two fighter records (start-up).
void game_throw_break_init();
void game_throw_break_install();
void game_throw_break_set(bool on, int32_t delay);
// The detour: widens when the call is the fighter's own current list, then runs `original`.
void throw_break_evaluate(PpuContext* ctx, PpuHostFunction original);
void game_throw_break_evaluator(PpuContext* ctx);
// Whether the detour is in place, and the current widening (tests and the benchmark).
bool throw_break_installed();
int32_t throw_break_delay();
// Tests: the install result and the trampoline as if the detour had been placed.
void throw_break_assume_installed(bool installed, PpuHostFunction original);
