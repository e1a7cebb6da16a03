// Guest indirect calls against a plain call through a host function pointer, over the same set of
// targets: all in the thread's cache, or pairs that evict each other so every call probes the
// guest-function table.
#include <benchmark/benchmark.h>

#include "src/core/calls/game_library.h"
#include "src/core/calls/indirect_call.h"

namespace {

constexpr int kTargets = 64;
constexpr uint32_t kBase = 0x00100000;

__attribute__((noinline)) void callee(PpuContext* ctx) { ctx->gpr[3]++; }

PpuHostFunction* bench_slot() {
    static thread_local PpuHostFunction slot = nullptr;
    return &slot;
}

// Targets 4 KB apart share one cache entry, so alternating them misses every time.
uint32_t target(int i, bool evicting) { return evicting ? kBase + static_cast<uint32_t>(i) * 0x1000 : kBase + 4 * i; }

void setup() {
    ppu_game.tramp_slot = bench_slot;
    for (int i = 0; i < kTargets; i++) {
        ppu_function_insert(target(i, false), callee);
        ppu_function_insert(target(i, true), callee);
    }
}

void plain_pointer(benchmark::State& state) {
    static PpuHostFunction table[kTargets];
    for (auto& f : table) f = callee;
    PpuContext ctx{};
    int i = 0;
    for (auto _ : state) {
        PpuHostFunction fn = table[i];
        benchmark::DoNotOptimize(fn);
        fn(&ctx);
        i = (i + 1) & (kTargets - 1);
    }
    benchmark::DoNotOptimize(ctx.gpr[3]);
}

void indirect_call(benchmark::State& state) {
    setup();
    bool evicting = state.range(0) != 0;
    PpuContext ctx{};
    // Through a pointer, as the game library reaches it across the library boundary.
    PpuHostFunction call = ps3_indirect_call;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call);
        ctx.ctr = target(i, evicting);
        call(&ctx);
        i = (i + 1) & (kTargets - 1);
    }
    benchmark::DoNotOptimize(ctx.gpr[3]);
}

} // namespace

BENCHMARK(plain_pointer);
BENCHMARK(indirect_call)->Arg(0)->ArgName("cache_miss");
BENCHMARK(indirect_call)->Arg(1)->ArgName("cache_miss");
