#pragma once
// Content unlocks: online, the game's unlock questions are answered as on a fresh save, with one
// switch per session for the boss and the random cell; offline the stages, the boss or free
// items can be given without changing the save, and the checks traced. Also the select trace.
#include <cstdint>

#include "src/core/calls/game_library.h"

namespace unlock_us {
constexpr uint32_t CHECK = 0x002A732C, SAVE_BYTE = 0x106849AA, PART_PRICE = 0x00152918,
                   COLOUR_PRICE = 0x001522C8;
constexpr uint32_t PART_BOUGHT = 0x0029E754, COLOUR_BOUGHT = 0x0029E7F4;
constexpr uint32_t SELECT_BLOCK = 0x10093F58, FIGHTER_WORD = 0x1009007C, STATE_WORD = 0x1008F070;
} // namespace unlock_us
constexpr uint32_t UNLOCK_ID_STAGES = 0x10, UNLOCK_ID_BOSS = 0x20, UNLOCK_SAVE_BOSS_BIT = 0x20;
constexpr uint32_t UNLOCK_SECOND_FIGHTER = 0x8D0;

void game_unlock_init();
void game_unlock_install();
int game_boss_unlocked();
int game_session_boss_unlock();
int game_set_session_boss_unlock(int on);
void game_select_trace();

// The detours' steps around the game's own function `original` (tests call them directly).
void unlock_check(PpuContext* ctx, PpuHostFunction original);
void unlock_price(PpuContext* ctx, PpuHostFunction original, const char* name);
void unlock_bought(PpuContext* ctx, PpuHostFunction original, const char* name);

// Whether the numbered call of a caller gets its "call" line: the 1st, 10th, 100th, 1000th, 10000th.
bool unlock_call_logged(uint32_t number);
// Tests: the switches read again at the next install, the trace tables and select state emptied.
void game_unlock_reset();
// Tests: the select trace reads its switch again at its next call.
void game_select_trace_reset();
