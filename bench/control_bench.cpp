// The match driver's per-frame hook in the fight state against reading the same guest words with
// vm_read32, and the mode manager's vtable scan: the 0x710000 resident bytes of the data segment
// against a plain big-endian word compare over a host buffer of that size, and the 0x5F00000 heap
// range mostly untouched against the same range resident.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "control/df_addrs.h"
#include "control/df_startup.h"
#include "control/df_unit.h"
#include "control/driver.h"
#include "control/driver_state.h"
#include "host/vm.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/platform/mode_manager.h"

namespace {

constexpr uint32_t kManager = 0x10108000, kDataFrom = 0x10050000, kDataBytes = 0x710000;
constexpr uint32_t kHeapFrom = 0x40000000, kHeapBytes = 0x5F00000, kHeapTouched = 0x100000;
constexpr uint32_t kAbsent = 0x1005FFF8; // no word holds it (the manager's vtable does appear)

bool reserve() {
    static const bool ok = [] {
        vm_base = vm_base ? vm_base : host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        return vm_base != nullptr;
    }();
    return ok;
}

// A driver in the fight state of a match under way, its manager found.
bool fight_fixture() {
    static const bool ok = [] {
        if (!reserve()) return false;
        fight_log_quiet = true;
        df_unit.armed = true;
        hle_store_be32(kManager, MODE_MANAGER_VTABLE_US);
        hle_store_be32(kManager + MODE_MANAGER_CURRENT, MODE_FIGHT);
        hle_store_be32(kManager + MODE_MANAGER_NEXT, MODE_NO_CHANGE);
        hle_store_be32(df_addrs.phase, DF_PHASE_FIGHT);
        hle_store_be64(df_addrs.frame_clock, 1);
        fight_poll_mode_manager(0);
        fight_driver.state = FS_FIGHT;
        fight_driver.fight_started = true;
        return fight_mode_manager_address() == kManager;
    }();
    return ok;
}

// The frames the hook runs on without the 30-frame manager check or the 60-frame clock line.
uint32_t plain_frame(uint32_t n) {
    n++;
    if (n % 30 == 0) n++;
    return n;
}

void BM_FrameHookFight(benchmark::State& state) {
    if (!fight_fixture()) return state.SkipWithError("no guest memory");
    uint32_t n = 1;
    for (auto _ : state) {
        fight_frame_hook(n);
        n = plain_frame(n);
    }
}
BENCHMARK(BM_FrameHookFight);

// The words the fight state reads: the mode manager's two, the phase, the match end, both round
// counts, the end kind's fallback and the rounds to win.
void BM_FightWordsRead(benchmark::State& state) {
    if (!fight_fixture()) return state.SkipWithError("no guest memory");
    const uint32_t words[] = {
        kManager + MODE_MANAGER_CURRENT, kManager + MODE_MANAGER_NEXT, df_addrs.phase,
        df_addrs.match_end & ~3u,        df_addrs.rounds_won[0] & ~3u, df_addrs.rounds_won[1] & ~3u,
        df_addrs.fallback_winner & ~3u,  df_addrs.rounds_to_win & ~3u, kManager + MODE_MANAGER_CURRENT,
        kManager + MODE_MANAGER_NEXT};
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t w : words)
            sum += vm_read32(w);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_FightWordsRead);

bool data_fixture() {
    static const bool ok = [] {
        if (!reserve()) return false;
        for (uint32_t a = kDataFrom; a < kDataFrom + kDataBytes; a += 4096)
            vm_base[a + 8] = 1; // resident, no vtable
        // The scan reads every page: a value in the last word is found.
        uint32_t last = kDataFrom + kDataBytes - 4;
        hle_store_be32(last, kAbsent);
        bool found = fight_scan_range(kDataFrom, kDataFrom + kDataBytes, kAbsent) == last;
        hle_store_be32(last, 0);
        return found;
    }();
    return ok;
}

void BM_ScanDataResident(benchmark::State& state) {
    if (!data_fixture()) return state.SkipWithError("no guest memory");
    for (auto _ : state)
        benchmark::DoNotOptimize(fight_scan_range(kDataFrom, kDataFrom + kDataBytes, kAbsent));
    state.SetBytesProcessed(int64_t{state.iterations()} * kDataBytes);
}
BENCHMARK(BM_ScanDataResident)->Unit(benchmark::kMicrosecond);

void BM_WordCompareHostBuffer(benchmark::State& state) {
    std::vector<uint32_t> buffer(kDataBytes / 4, 0x01000000);
    const uint32_t want = __builtin_bswap32(kAbsent);
    for (auto _ : state) {
        const uint32_t* p = buffer.data();
        size_t hit = 0;
        for (size_t i = 0; i < buffer.size(); i++)
            if (p[i] == want) {
                hit = i + 1;
                break;
            }
        benchmark::DoNotOptimize(hit);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t{state.iterations()} * kDataBytes);
}
BENCHMARK(BM_WordCompareHostBuffer)->Unit(benchmark::kMicrosecond);

void BM_ScanHeapMostlyUntouched(benchmark::State& state) {
    if (!reserve()) return state.SkipWithError("no guest memory");
    host_vm_zero(vm_base + kHeapFrom, kHeapBytes);
    for (uint32_t a = kHeapFrom; a < kHeapFrom + kHeapTouched; a += 4096)
        vm_base[a + 8] = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(fight_scan_range(kHeapFrom, kHeapFrom + kHeapBytes, kAbsent));
}
BENCHMARK(BM_ScanHeapMostlyUntouched)->Unit(benchmark::kMicrosecond);

void BM_ScanHeapResident(benchmark::State& state) {
    if (!reserve()) return state.SkipWithError("no guest memory");
    for (uint32_t a = kHeapFrom; a < kHeapFrom + kHeapBytes; a += 4096)
        vm_base[a + 8] = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(fight_scan_range(kHeapFrom, kHeapFrom + kHeapBytes, kAbsent));
    host_vm_zero(vm_base + kHeapFrom, kHeapBytes);
}
BENCHMARK(BM_ScanHeapResident)->Unit(benchmark::kMicrosecond);

} // namespace
