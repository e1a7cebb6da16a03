// A depth-8 rollback of the stand-in with dirty=300: restore 8 frames back, then for each of them
// the scene update, the commit and the sync hash. The goal is half of one 59.94 Hz frame.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "host/fault.h"
#include "rollback/sync_state.h"
#include "src/platform/game_build.h"
#include "stand_in_support.h"

namespace {

constexpr uint32_t kDepth = 8, kHistory = 16;
constexpr double kFrameMs = 16.683;
constexpr uint32_t kP1 = 0x0020, kP2 = 0x0080; // each walks towards the other

RbStandInRun& run(HostWatchMode mode) {
    static bool handler = host_fault_add(vm_commit_on_touch, true);
    (void)handler;
    static RbStandInRun* runs[3] = {};
    RbStandInRun*& r = runs[mode];
    if (r) return *r;
    static bool bound = (rb_tiers_build(GAME_BUILD_US), rb_stand_in_bind());
    r = new RbStandInRun(host_vm_reserve(VM_RESERVATION_SIZE, mode));
    if (!bound || !r->start(TITLE_EBOOT, "dirty=300")) std::abort();
    for (uint32_t f = 1; f <= kHistory; f++) {
        r->simulate(f, kP1, kP2);
        rb_store_commit(r->store, f, nullptr, nullptr);
    }
    return *r;
}

void BM_StandInRollback8(benchmark::State& state) {
    RbStandInRun& r = run(static_cast<HostWatchMode>(state.range(0)));
    uint64_t sync = 0;
    for (auto _ : state) {
        if (!rb_store_restore(r.store, kHistory - kDepth, nullptr, nullptr, false)) std::abort();
        for (uint32_t f = kHistory - kDepth + 1; f <= kHistory; f++) {
            r.simulate(f, kP1, kP2);
            rb_store_commit(r.store, f, nullptr, nullptr);
            sync ^= rb_sync_hash();
        }
    }
    benchmark::DoNotOptimize(sync);
    state.counters["frame_fraction"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrameMs * 1e-3,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StandInRollback8)->Arg(HOST_WATCH_AUTO)->Arg(HOST_WATCH_FALLBACK)->Unit(benchmark::kMillisecond);

} // namespace
