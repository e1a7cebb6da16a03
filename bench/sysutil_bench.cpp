// cellSysutilCheckCallback as the game calls it every frame with nothing queued (the dialog tick,
// the NP pump, the empty queue and the empty event ring), against a register handler that only
// answers 0, both by NID through the library door.
#include <benchmark/benchmark.h>

#include "host/vm.h"
#include "libs/cellSysutil.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kZeroNid = 0x7D000044;

uint64_t answer_0(HLE_ARGS) {
    return 0;
}

PpuContext& context() {
    static PpuContext ctx = [] {
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        ppu_hle_init();
        hle_register(kZeroNid, "bench", answer_0);
        hle_register(hle_nid_from_name("cellSysutilCheckCallback"), "cellSysutilCheckCallback",
                     cellSysutilCheckCallback);
        PpuContext c{};
        c.gpr[1] = 0x0FE00000;
        c.tid = 1;
        return c;
    }();
    ppu_set_own_thread(&ctx, nullptr);
    return ctx;
}

void run(benchmark::State& state, uint32_t nid) {
    PpuContext& ctx = context();
    void (*entry)(uint32_t, PpuContext*) = ps3_hle_call;
    entry(nid, &ctx); // the first check logs that the title pumps sysutil
    for (auto _ : state) {
        benchmark::DoNotOptimize(entry);
        entry(nid, &ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

void check_callback_idle(benchmark::State& state) {
    run(state, hle_nid_from_name("cellSysutilCheckCallback"));
}
void answer_zero(benchmark::State& state) {
    run(state, kZeroNid);
}

} // namespace

BENCHMARK(answer_zero)->Name("ps3_hle_call/answer_0");
BENCHMARK(check_callback_idle)->Name("ps3_hle_call/cellSysutilCheckCallback/idle");
