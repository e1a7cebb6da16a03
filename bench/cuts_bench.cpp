// The re-simulation cuts on their common path: an indirect call through the cut filter (target in
// neither set, cut disarmed) against the same call with no hook, and a gated direct call passing
// through against the same function undetoured.
#include <benchmark/benchmark.h>

#include "bench/callable_fixture.h"

#include <cstdio>
#include <cstring>

#include "host/code.h"
#include "host/vm.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/indirect_call.h"
#include "src/core/memory/vm.h"
#include "src/platform/detour.h"
#include "src/platform/resim_cuts.h"

namespace {

constexpr uint32_t kTarget = 0x00200000, kGuest = 0x10000;
using bench_fixture::kFixtureBytes;

__attribute__((noinline)) void callee(PpuContext* ctx) {
    ctx->gpr[3]++;
}

PpuHostFunction* bench_slot() {
    static thread_local PpuHostFunction slot = nullptr;
    return &slot;
}

void guest_memory() {
    if (!vm_base) vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
}

void icalls(benchmark::State& state, bool filtered) {
    guest_memory();
    ppu_game.tramp_slot = bench_slot;
    ppu_function_insert(kTarget, callee);
    hook_cut_reset();
    if (filtered) {
        std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
        hook_cut_setup({});
        (void)quiet;
    }
    PpuContext ctx{};
    ctx.tid = 1; // the main thread: the draw cut's set is looked at
    PpuHostFunction call = ps3_indirect_call;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call);
        ctx.ctr = kTarget;
        call(&ctx);
    }
    benchmark::DoNotOptimize(ctx.gpr[3]);
    hook_cut_reset();
}
void BM_IcallNoHook(benchmark::State& state) {
    icalls(state, false);
}
void BM_IcallCutFilter(benchmark::State& state) {
    icalls(state, true);
}
BENCHMARK(BM_IcallNoHook);
BENCHMARK(BM_IcallCutFilter);

struct Gated {
    PpuHostFunction plain = nullptr, gated = nullptr;
    PpuLiftedFunction row{};
    Gated() {
        guest_memory();
        uint8_t* code = bench_fixture::put_one_row_table(&row, kGuest);
        if (!code) return;
        std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
        (void)quiet;
        hook_dcut_install_from("10000");
        plain = reinterpret_cast<PpuHostFunction>(code);
        if (code[kFixtureBytes] == 0xE9) gated = row.host_function;
    }
};
Gated& gated() {
    static Gated g;
    return g;
}

void BM_GateUndetoured(benchmark::State& state) {
    bench_fixture::run_calls(state, gated().plain, 1);
}
void BM_GatePassThrough(benchmark::State& state) {
    bench_fixture::run_calls(state, gated().gated, 1);
}
BENCHMARK(BM_GateUndetoured);
BENCHMARK(BM_GatePassThrough);

} // namespace
