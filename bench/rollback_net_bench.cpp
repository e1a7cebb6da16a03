// The rollback boundary's work beyond the commit, against a plain copy and hash of as many bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/fault.h"
#include "host/vm.h"
#include "rollback/access_tracer.h"
#include "rollback/net_loop.h"
#include "rollback/profiler.h"
#include "rollback/state_regions.h"
#include "rollback/sync_state.h"
#include "rollback/write_fault_tracer.h"
#include "src/core/memory/vm.h"
#include "src/platform/game_build.h"
#include "src/platform/state_hash.h"

namespace {

constexpr uint32_t kSyncBytes = 22156; // the reference build's gathered sync state

uint8_t* watched_memory() {
    static bool handler = host_fault_add(vm_commit_on_touch, true);
    (void)handler;
    static uint8_t* base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_AUTO);
    if (!base) std::abort();
    return base;
}

// Gather and hash of the sync state, and the boundary's ring entries of the frame; with argument 1
// the tracers are set up unarmed in the fault chain over the gathered ranges, and the profiler idle.
void BM_NetBoundaryHashAndRings(benchmark::State& state) {
    vm_base = watched_memory();
    if (state.range(0)) {
        RbWftSettings wft;
        wft.ranges = "10090000:2000";
        rb_wft_setup_from(wft);
        rb_rft_setup_from("10090030:4");
        if (!rb_wft_enabled() || rb_wft_armed() || rb_rft_armed() || rb_prof_running()) std::abort();
    }
    rb_tiers_build(GAME_BUILD_US);
    rb_sync_tables_build(GAME_BUILD_US);
    rb_sync_set_mixed(false);
    static RbNetFrameRings rings;
    uint32_t frame = 1;
    for (auto _ : state) {
        uint32_t slot = frame & RB_NET_RING_MASK;
        rings.frame_tag[slot] = frame + 1;
        rings.rule_tag[slot] = frame + 1;
        rings.sync_hash[slot] = rb_sync_hash();
        rings.hash_tag[slot] = frame + 1;
        rings.input[slot] = {NET_INPUT_NEUTRAL, 1};
        rings.input_tag[slot] = frame + 1;
        benchmark::DoNotOptimize(rings.sync_hash[slot]);
        frame++;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSyncBytes);
    state.SetLabel(state.range(0) ? "tracers set up, unarmed" : "no tracers");
}
BENCHMARK(BM_NetBoundaryHashAndRings)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MemcpyAndFnvSyncBytes(benchmark::State& state) {
    std::vector<uint8_t> from(kSyncBytes, 0x5A), to(kSyncBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kSyncBytes);
        benchmark::DoNotOptimize(hook_fnv1a64(to.data(), kSyncBytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSyncBytes);
}
BENCHMARK(BM_MemcpyAndFnvSyncBytes)->Unit(benchmark::kMicrosecond);

} // namespace
