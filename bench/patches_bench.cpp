// The throw-break detour against the evaluator it wraps: an evaluation passed through (the rule
// off, and on for a list that is not the fighter's current one) against the evaluator called
// directly, and the widening of a 128-entry list (widen and restore) against one walk of the
// same list by the evaluator.
#include <benchmark/benchmark.h>

#include <cstring>

#include "host/vm.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "src/platform/throw_break.h"

namespace {

constexpr uint32_t kMove = 0x10300000, kList = 0x10301000;
constexpr uint32_t kA = throw_break_us::FIGHTER_A, kB = throw_break_us::FIGHTER_B;

void put16(uint32_t at, uint16_t v) {
    vm_base[at] = static_cast<uint8_t>(v >> 8);
    vm_base[at + 1] = static_cast<uint8_t>(v);
}
void put32(uint32_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v >> 16));
    put16(at + 2, static_cast<uint16_t>(v));
}
uint16_t get16(uint32_t at) {
    return static_cast<uint16_t>(vm_base[at] << 8 | vm_base[at + 1]);
}

// What the game's evaluator does at least: one walk of the list to its end marker.
void evaluator(PpuContext* ctx) {
    uint32_t list = static_cast<uint32_t>(ctx->gpr[3]);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < THROW_BREAK_ENTRIES; i++) {
        uint32_t e = list + i * THROW_BREAK_ENTRY_BYTES;
        if (get16(e) == 0x8000) break;
        sum += static_cast<uint32_t>(get16(e + 0x12) - get16(e + 0x10));
    }
    ctx->gpr[3] = sum;
}

bool fixture() {
    static const bool ok = [] {
        vm_base = vm_base ? vm_base : host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        if (!vm_base) return false;
        game_throw_break_init();
        throw_break_assume_installed(true, evaluator);
        vm_base[kA + 0x148] = 0x80;
        put16(kB + 0x148, 1);
        put32(kA + 0xC4, kMove);
        put32(kMove + 0x14, kList);
        for (uint32_t i = 0; i + 1 < THROW_BREAK_ENTRIES; i++) {
            uint32_t e = kList + i * THROW_BREAK_ENTRY_BYTES;
            put16(e, 0);
            put16(e + 0x10, static_cast<uint16_t>(i));
            put16(e + 0x12, static_cast<uint16_t>(i + 4));
        }
        put16(kList + (THROW_BREAK_ENTRIES - 1) * THROW_BREAK_ENTRY_BYTES, 0x8000);
        return true;
    }();
    return ok;
}

PpuContext context(uint32_t list) {
    PpuContext ctx{};
    ctx.gpr[3] = list;
    ctx.gpr[5] = kA;
    ctx.gpr[6] = kB;
    return ctx;
}

void BM_EvaluatorDirect(benchmark::State& state) {
    if (!fixture()) return state.SkipWithError("no guest memory");
    for (auto _ : state) {
        PpuContext ctx = context(kList);
        evaluator(&ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

// The rule off (offline, or outside a round): the registers alone decide.
void BM_EvaluatorPassedThroughRuleOff(benchmark::State& state) {
    if (!fixture()) return state.SkipWithError("no guest memory");
    game_throw_break_set(false, 0);
    for (auto _ : state) {
        PpuContext ctx = context(kList);
        game_throw_break_evaluator(&ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

// The rule on, a list other than the fighter's current one: three guest words are read.
void BM_EvaluatorPassedThroughOtherList(benchmark::State& state) {
    if (!fixture()) return state.SkipWithError("no guest memory");
    game_throw_break_set(true, 8);
    put32(kMove + 0x14, kList + THROW_BREAK_ENTRY_BYTES);
    for (auto _ : state) {
        PpuContext ctx = context(kList);
        game_throw_break_evaluator(&ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
    put32(kMove + 0x14, kList);
    game_throw_break_set(false, 0);
}

void BM_Widen128AndRestore(benchmark::State& state) {
    if (!fixture()) return state.SkipWithError("no guest memory");
    ThrowBreakWidening w;
    for (auto _ : state) {
        throw_break_widen(vm_base, kList, 8, &w);
        throw_break_restore(w);
        benchmark::DoNotOptimize(w.count);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_EvaluatorDirect);
BENCHMARK(BM_EvaluatorPassedThroughRuleOff);
BENCHMARK(BM_EvaluatorPassedThroughOtherList);
BENCHMARK(BM_Widen128AndRestore);
