// Small game libraries that differ from a good one in one way each, for the binding's tests: the
// processor level they claim, or an export they lack.
#include "src/core/game_library.h"
#include "title/game/guest_abi.h"

namespace {
thread_local PpuHostFunction t_slot = nullptr;
}

TITLE_EXPORT const PpuLiftedFunction function_table[1] = {};
TITLE_EXPORT const uint64_t function_table_count = 0;
TITLE_EXPORT PpuHostFunction* ppu_game_tramp_slot() { return &t_slot; }
#if defined(VARIANT_MARCH)
TITLE_EXPORT const char qvra_game_march[] = VARIANT_MARCH;
#endif
#if !defined(VARIANT_NO_INIT)
TITLE_EXPORT void ppu_game_init() {}
#endif
