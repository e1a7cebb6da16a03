// The stand-in game library's face to the runtime: its function table, tail-call slot and
// initialiser, which registers its SPU programs.
#include "src/core/calls/game_library.h"
#include "title/game/functions.h"
#include "title/game/guest_abi.h"
#include "title/game/spu_mixer.h"
#include "title/game/spurs.h"
#include "title/game/title_jobs.h"

namespace {
thread_local title::GuestFunction t_tail_slot = nullptr;
}

title::GuestFunction* title::tail_slot() { return &t_tail_slot; }

TITLE_EXPORT const PpuLiftedFunction function_table[] = {
#define TITLE_ROW(address, name) {address, 0, name, 0},
    TITLE_FUNCTIONS(TITLE_ROW)
#undef TITLE_ROW
};
TITLE_EXPORT const uint64_t function_table_count = sizeof function_table / sizeof function_table[0];
TITLE_EXPORT const char qvra_game_march[] = "x86-64";

TITLE_EXPORT PpuHostFunction* ppu_game_tramp_slot() { return title::tail_slot(); }
TITLE_EXPORT void ppu_game_init() {
    title::register_spu_programs();
    title::register_spurs_programs();
    title::register_jobs_programs();
}
// The runtime reads float arguments through this: they lie in the library's part of the context.
TITLE_EXPORT double ppu_game_fpr(const PpuContext* ctx, uint32_t n) {
    return n < title::kFprCount ? title::float_argument(ctx, n) : 0.0;
}
