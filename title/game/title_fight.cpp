#include "title/game/title_fight.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/game/title_fighters.h"
#include "title/game/title_menus.h"
#include "title/game/title_reader.h"
#include "title/game/title_practice.h"
#include "title/game/title_versus.h"

namespace title {

namespace {

constexpr uint32_t kRight = 0x0020, kLeft = 0x0080, kCircle = 0x2000, kCross = 0x4000;
constexpr double kUsPerSecond = 1e6;
constexpr double kHzMax = 1e6;
constexpr uint32_t kDemoBeat = 90; // frames of each of P2's three demo habits
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull, kFnvPrime = 0x100000001B3ull;
constexpr uint32_t kSparkBytes = 16;
constexpr uint32_t kPageBytes = 0x1000;
constexpr uint64_t kPage1MFlag = 0x400;
constexpr uint32_t kSparkCount = kFightSparks + kFightSparkSlots * kSparkBytes;
constexpr uint32_t kOptionsMax = 128;
constexpr uint64_t kFreezeSleepUs = 100000;

// Fixed for the run: read from argv before the loop.
struct FightOptions {
    bool demo;
    bool nondet;
    uint32_t dirty_pages;
    uint64_t period_us;
    uint32_t freeze_frame; // 0: never
};
FightOptions g_options = {false, false, 0, kFramePeriodUs, 0};

float real(uint32_t n, PadFighterField f) {
    return std::bit_cast<float>(pad_fighter_word(n, f));
}
void set_real(uint32_t n, PadFighterField f, float v) {
    set_pad_fighter_word(n, f, std::bit_cast<uint32_t>(v));
}

// The demo: each fighter walks to the other; in reach P1 strikes, P2 strikes, guards or stands by
// turns. A function of the frame and the fight only, so a re-simulated frame asks the same.
void demo_inputs(uint32_t frame) {
    bool in_reach = pad_fighters_gap() <= kPadStrikeReach;
    for (uint32_t n = 0; n < 2; n++) {
        bool left_of = real(n, PF_X) < real(1 - n, PF_X);
        uint32_t held = left_of ? kRight : kLeft;
        if (in_reach)
            held = n == 0 || (frame / kDemoBeat) % 3 == 0 ? kCross
                   : (frame / kDemoBeat) % 3 == 1         ? kCircle
                                                          : 0;
        set_pad_fighter_word(n, PF_HELD, held);
    }
}

void rise_and_fall(uint32_t n) {
    float y = real(n, PF_Y) + real(n, PF_RISE);
    if (y <= 0) {
        set_real(n, PF_Y, 0);
        set_real(n, PF_RISE, 0);
        return;
    }
    set_real(n, PF_Y, y);
    set_real(n, PF_RISE, real(n, PF_RISE) - kFightGravity);
}

// Intro phases count up every few frames; after the last the fight starts.
void intro_frame(uint32_t frames) {
    uint32_t phase = frames / kFightIntroFramesPerPhase;
    if (phase <= kFightPhaseIntroEnd) {
        vm_write32(kFightPhase, phase);
        vm_write32(kFightRoundFrames, frames + 1);
        return;
    }
    vm_write32(kFightPhase, kFightPhaseFight);
    vm_write32(kFightRoundFrames, 0);
}

uint8_t rounds_of(uint32_t n) {
    return vm_read8(pad_fighter_field(n, PF_ROUNDS));
}

void match_over(PpuContext* ctx, uint32_t frame, uint32_t winner) {
    vm_write8(kFightDecided, static_cast<uint8_t>(winner + 1));
    vm_write8(kFightWinner, static_cast<uint8_t>(winner));
    vm_write32(kFightPhase, kFightPhaseOver);
    // The game's frame counter, not this process's loop count: the state both PCs hash.
    vm_write32(kFightOverFrame, vm_read32(kSimulationWord));
    char line[128];
    std::snprintf(line, sizeof line,
                  "Lantern Clash: match over at frame %u: winner P%u, rounds %u-%u, fight hash %016llx\n",
                  frame, winner + 1, rounds_of(0), rounds_of(1),
                  static_cast<unsigned long long>(fight_hash()));
    console_print(ctx, line);
}

// A round ends at a knock-out or when its time runs out (the fighter with more hp takes it; a
// draw goes to no one and the round is fought again).
void round_end(PpuContext* ctx, uint32_t frame) {
    uint32_t hp0 = pad_fighter_hp(0), hp1 = pad_fighter_hp(1);
    if (hp0 && hp1 && vm_read32(kFightRoundFrames) < kFightRoundFramesMax) return;
    if (hp0 != hp1) {
        uint32_t w = hp0 > hp1 ? 0 : 1;
        vm_write8(pad_fighter_field(w, PF_ROUNDS), static_cast<uint8_t>(rounds_of(w) + 1));
        char line[80];
        std::snprintf(line, sizeof line, "Lantern Clash: round %u to P%u at frame %u\n",
                      vm_read32(kFightRound), w + 1, frame);
        console_print(ctx, line);
        if (rounds_of(w) >= menus_rounds_to_win(kFightRoundsToWin)) return match_over(ctx, frame, w);
    }
    if (!versus_round_over()) fight_next_round();
}

void dirty_pages(uint32_t frame) {
    uint32_t block = vm_read32(kFightDirtyBlock);
    if (!block) return;
    uint32_t from = std::max(block, kFightDirtyFrom);
    for (uint32_t p = 0; p < g_options.dirty_pages; p++) {
        uint32_t page = from + p * kPageBytes;
        vm_write32(page, frame);
        vm_write32(page + 4, p);
    }
}

} // namespace

void fight_options(const char* arg) {
    if (std::strcmp(arg, "demo") == 0) g_options.demo = true;
    if (std::strcmp(arg, "nondet") == 0) g_options.nondet = true;
    if (std::strncmp(arg, "hz=", 3) == 0) {
        double hz = std::atof(arg + 3);
        if (hz > 0 && hz <= kHzMax)
            g_options.period_us = std::max<uint64_t>(1, static_cast<uint64_t>(kUsPerSecond / hz + 0.5));
    }
    if (std::strncmp(arg, "freeze=", 7) == 0)
        g_options.freeze_frame = static_cast<uint32_t>(std::strtoul(arg + 7, nullptr, 10));
    if (std::strncmp(arg, "dirty=", 6) == 0)
        g_options.dirty_pages =
            std::min<uint32_t>(static_cast<uint32_t>(std::max(0, std::atoi(arg + 6))), kFightDirtyPageMax);
}

uint64_t fight_frame_period_us() {
    return g_options.period_us;
}

void fight_begin(PpuContext* ctx) {
    vm_write32(kFightGameType, kFightGameTypeVersus);
    vm_write8(kFightDecided, 0);
    vm_write8(kFightWinner, 0);
    vm_write32(kFightPhase, 0);
    vm_write32(kFightRoundFrames, 0);
    vm_write32(kFightRound, 1);
    vm_write32(kFightOverFrame, 0);
    for (uint32_t n = 0; n < 2; n++)
        vm_write8(pad_fighter_field(n, PF_ROUNDS), 0);
    vm_write32(kSparkCount, 0);
    vm_write32(kFightDirtyBlock, 0);
    if (!g_options.dirty_pages) return;
    uint32_t from = 0;
    if (kernel_result(
            system_call(ctx, SC_MEMORY_ALLOCATE, {kFightDirtyBlockSize, kPage1MFlag, kFightDirtyBlock})) == 0)
        from = std::max(vm_read32(kFightDirtyBlock), kFightDirtyFrom);
    uint32_t room = from ? (vm_read32(kFightDirtyBlock) + kFightDirtyBlockSize - from) / kPageBytes : 0;
    if (room >= g_options.dirty_pages) return;
    char line[80];
    std::snprintf(line, sizeof line, "Lantern Clash: dirty=%u: room for %u pages\n", g_options.dirty_pages,
                  room);
    console_print(ctx, line);
    g_options.dirty_pages = room;
}

void fight_frame(PpuContext* ctx, uint32_t frame) {
    ctx->gpr[3] = frame;
    title_scene_entry(ctx);
    if (!practice_stage_holds()) versus_scene_after(ctx);
}

void fight_next_round() {
    vm_write32(kFightRound, vm_read32(kFightRound) + 1);
    vm_write32(kFightPhase, 0);
    vm_write32(kFightRoundFrames, 0);
    pad_fighters_begin();
}

uint32_t fight_strike_damage(PpuContext* ctx, uint32_t striker, uint32_t frame) {
    uint32_t target = 1 - striker;
    uint32_t spark = vm_read32(kSparkCount);
    uint32_t at = kFightSparks + (spark % kFightSparkSlots) * kSparkBytes;
    vm_write32(at, frame);
    vm_write32(at + 4, striker);
    vm_write32(at + 8, pad_fighter_word(target, PF_X));
    vm_write32(at + 12, pad_fighter_word(target, PF_Y));
    vm_write32(kSparkCount, spark + 1);
    set_real(target, PF_RISE, kFightHitRise);
    sound_hit(ctx, striker);
    if (!pad_fighter_word(target, PF_GUARD)) return kPadStrikeDamage;
    bool broken = tls_draw_from(ctx, kGuardBreakDrawSite) % kFightGuardBreakOdds == 0;
    return broken ? kPadStrikeDamage : kFightGuardDamage;
}

uint64_t fight_hash() {
    uint64_t h = kFnvBasis;
    for (uint32_t n = 0; n < 2; n++)
        for (uint32_t at = 4; at < kPadFighterRecordBytes; at++)
            h = (h ^ vm_read8(kPadFighters[n] + at)) * kFnvPrime;
    return h;
}

void f_fight_begin(PpuContext* ctx) {
    char text[kOptionsMax];
    if (low(ctx->gpr[3]))
        read_guest_string(low(ctx->gpr[3]), text, sizeof text);
    else
        text[0] = 0;
    for (char *arg = text, *end = text; *arg; arg = end + (*end != 0)) {
        end = std::strchr(arg, ';');
        if (!end) end = arg + std::strlen(arg);
        char kept = *end;
        *end = 0;
        fight_options(arg);
        *end = kept;
    }
    pad_fighters_begin();
    fight_begin(ctx);
}

// r3 = frame. Nothing here reads a host counter: every input is in guest memory or the frame.
void f_scene_update(PpuContext* ctx) {
    uint32_t frame = low(ctx->gpr[3]);
    draw_passes_fight_roll();
    if (practice_stage_frame(ctx, frame)) return;
    if (menus_scene_holds(ctx, frame)) return;
    if (vm_read8(kFightDecided)) return;
    if (versus_scene_holds(ctx, frame)) return;
    // The beats follow the game's frame counter (the frame's number offline, one count behind until
    // the flip), which the runtime aligns between two PCs and a playback; the loop's own count is this
    // process's alone.
    if (g_options.demo) demo_inputs(vm_read32(kSimulationWord) + 1);
    if (g_options.nondet) set_pad_fighter_word(0, PF_CLOCK_NOISE, static_cast<uint32_t>(now_us(ctx)));
    // A main thread that never comes back to the frame boundary, for the runtime's last resort.
    if (g_options.freeze_frame != 0 && frame == g_options.freeze_frame)
        for (;;)
            system_call(ctx, SC_TIMER_USLEEP, {kFreezeSleepUs});
    bool fighting = vm_read32(kFightPhase) == kFightPhaseFight;
    for (uint32_t n = 0; n < 2; n++)
        set_pad_fighter_word(n, PF_GUARD,
                             fighting && (pad_fighter_word(n, PF_HELD) & kCircle) &&
                                 !(pad_fighter_word(n, PF_HELD) & kCross));
    if (!fighting) intro_frame(vm_read32(kFightRoundFrames));
    pad_fighters_act(ctx, frame, fighting);
    for (uint32_t n = 0; n < 2; n++)
        rise_and_fall(n);
    if (fighting) {
        reader_fight_frame(ctx, vm_read32(kFightRoundFrames));
        vm_write32(kFightRoundFrames, vm_read32(kFightRoundFrames) + 1);
        round_end(ctx, frame);
    }
    dirty_pages(frame);
}

} // namespace title
