#include "title/game/draw_passes.h"

#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/game/title_sound.h"
#include "title/game/title_trophy.h"

namespace title {

namespace {

// The game's rand(): a linear congruential step on the state's first word; the rest of the state
// counts the draws by their low bits.
constexpr uint32_t kRandMul = 1103515245, kRandAdd = 12345, kRandSeed = 0x5EED1E55;
constexpr uint32_t kCountWords = (kGameRandStateBytes - 4) / 4;

uint32_t game_rand() {
    uint32_t s = vm_read32(kGameRandState) * kRandMul + kRandAdd;
    vm_write32(kGameRandState, s);
    uint32_t slot = kGameRandState + 4 + 4 * ((s >> 16) % kCountWords);
    vm_write32(slot, vm_read32(slot) + 1);
    return s >> 16;
}

// The fight's effect calls: a spark's jitter from the thread's generator, drawn at the call's own
// site into the effect sum. Nothing of the fight depends on them, so a re-simulated frame may skip
// them.
void fight_call(PpuContext* ctx, uint32_t function) {
    effect_draw(ctx, function + kFightCallDrawAt);
    ctx->gpr[3] = 1;
}

void indirect(PpuContext* ctx, uint32_t target) {
    uint64_t r3 = ctx->gpr[3];
    ctx->ctr = target;
    ps3_indirect_call(ctx);
    ctx->gpr[3] = r3;
}

} // namespace

void draw_passes_options(const char* arg) {
    if (std::strcmp(arg, "drawrand=1") == 0) vm_write32(kDrawRandOption, 1);
}

void draw_passes_reseed(uint32_t seed) {
    vm_write32(kGameRandState, seed);
    std::memset(vm_base + kGameRandState + 4, 0, kGameRandStateBytes - 4);
}

void draw_passes_begin() {
    draw_passes_reseed(kRandSeed);
    vm_write32(kFightRandChecksum, 0x811C9DC5);
    vm_write32(kDrawPassRuns, 0);
    vm_write32(kDrawPassRuns + 4, 0);
}

void draw_passes_frame(PpuContext* ctx) {
    indirect(ctx, FN_DRAW_PASS_MAIN);
    title_fight_call_a(ctx);
    title_fight_call_b(ctx);
    title_fight_call_c(ctx);
    title_fight_call_d(ctx);
    title_fight_call_e(ctx);
    title_fight_call_f(ctx);
}

void draw_passes_worker(PpuContext* ctx) {
    indirect(ctx, FN_DRAW_PASS_WORKER);
}

void draw_passes_fight_roll() {
    uint32_t sum = vm_read32(kFightRandChecksum);
    vm_write32(kFightRandChecksum, (sum ^ game_rand()) * 0x01000193u);
}

void draw_passes_end(PpuContext* ctx) {
    char line[64];
    std::snprintf(line, sizeof line, "Lantern Clash: fight rand checksum 0x%08X\n",
                  vm_read32(kFightRandChecksum));
    console_print(ctx, line);
}

// The main thread's pass: the effect draws and the frame's TUS count (a re-simulated frame's cut skips
// them with the pass, so each runs once a displayed frame), and with drawrand=1 a draw from the
// game's rand() state.
void f_draw_pass_main(PpuContext* ctx) {
    vm_write32(kDrawPassRuns, vm_read32(kDrawPassRuns) + 1);
    effect_draws(ctx, 0);
    title_trophy_frame(ctx);
    if (vm_read32(kDrawRandOption)) game_rand();
    ctx->gpr[3] = 1;
}

void f_draw_pass_worker(PpuContext* ctx) {
    ctx->gpr[3] = 1;
}

} // namespace title

extern "C" {
void title_fight_call_a_body(PpuContext* ctx) {
    title::fight_call(ctx, title::FN_FIGHT_CALL_A);
}
void title_fight_call_b_body(PpuContext* ctx) {
    title::fight_call(ctx, title::FN_FIGHT_CALL_B);
}
void title_fight_call_c_body(PpuContext* ctx) {
    title::fight_call(ctx, title::FN_FIGHT_CALL_C);
}
void title_fight_call_d_body(PpuContext* ctx) {
    title::fight_call(ctx, title::FN_FIGHT_CALL_D);
}
void title_fight_call_e_body(PpuContext* ctx) {
    title::fight_call(ctx, title::FN_FIGHT_CALL_E);
}
void title_fight_call_f_body(PpuContext* ctx) {
    title::fight_call(ctx, title::FN_FIGHT_CALL_F);
}
}
