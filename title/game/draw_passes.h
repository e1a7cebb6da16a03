#pragma once
// The stand-in's draw passes and the fight's direct calls, with the rand() checksum line.
#include "title/game/guest_abi.h"

extern "C" {
// The six direct-call targets' entries, in assembly: prologues the hooks can detour.
void title_fight_call_a(PpuContext* ctx);
void title_fight_call_b(PpuContext* ctx);
void title_fight_call_c(PpuContext* ctx);
void title_fight_call_d(PpuContext* ctx);
void title_fight_call_e(PpuContext* ctx);
void title_fight_call_f(PpuContext* ctx);
}

namespace title {

void draw_passes_options(const char* arg);
void draw_passes_begin();
// A seed function's call: the whole rand() state follows from the seed, as after a fresh start.
void draw_passes_reseed(uint32_t seed);
// The scene's roll from the game's rand(), folded into the fight's checksum: once a scene update.
void draw_passes_fight_roll();
// The main thread's pass and the fight's six effect calls, once a frame; the worker's pass per item.
void draw_passes_frame(PpuContext* ctx);
void draw_passes_worker(PpuContext* ctx);
void draw_passes_end(PpuContext* ctx);
void f_draw_pass_main(PpuContext* ctx);
void f_draw_pass_worker(PpuContext* ctx);

} // namespace title

#define TITLE_DRAW_FUNCTIONS(X)                                                                              \
    X(title::FN_DRAW_PASS_MAIN, title::f_draw_pass_main)                                                     \
    X(title::FN_DRAW_PASS_WORKER, title::f_draw_pass_worker)                                                 \
    X(title::FN_FIGHT_CALL_A, title_fight_call_a)                                                            \
    X(title::FN_FIGHT_CALL_B, title_fight_call_b)                                                            \
    X(title::FN_FIGHT_CALL_C, title_fight_call_c)                                                            \
    X(title::FN_FIGHT_CALL_D, title_fight_call_d)                                                            \
    X(title::FN_FIGHT_CALL_E, title_fight_call_e)                                                            \
    X(title::FN_FIGHT_CALL_F, title_fight_call_f)
