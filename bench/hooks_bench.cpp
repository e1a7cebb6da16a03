// The hooks' hot paths against their plain counterparts: a detoured call through callback and
// trampoline against the same function undetoured, the edition address map's bisection against
// std::upper_bound over the same rows, and the state hash over the built-in ranges with their
// skips against one FNV-1a 64 over a buffer of about their size.
#include <benchmark/benchmark.h>

#include "bench/callable_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/code.h"
#include "host/vm.h"
#include "src/core/calls/game_library.h"
#include "src/core/memory/vm.h"
#include "src/platform/detour.h"
#include "src/platform/game_build.h"
#include "src/platform/hook_ranges.h"
#include "src/platform/hook_state.h"
#include "src/platform/qv_addr.h"
#include "src/platform/state_hash.h"

namespace {

constexpr uint32_t kGuest = 0x10000;

PpuHostFunction g_trampoline;
void callback(PpuContext* ctx) {
    g_trampoline(ctx);
}

// Two copies of one function, the second detoured.
struct Fixtures {
    PpuHostFunction plain = nullptr, detoured = nullptr;
    PpuLiftedFunction row{};
    Fixtures() {
        uint8_t* code = bench_fixture::put_one_row_table(&row, kGuest);
        if (!code) return;
        if (!hook_detour(kGuest, callback, &g_trampoline)) return;
        plain = reinterpret_cast<PpuHostFunction>(code);
        detoured = row.host_function;
    }
};
Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

void BM_CallUndetoured(benchmark::State& state) {
    bench_fixture::run_calls(state, fixtures().plain);
}
void BM_CallDetoured(benchmark::State& state) {
    bench_fixture::run_calls(state, fixtures().detoured);
}
BENCHMARK(BM_CallUndetoured);
BENCHMARK(BM_CallDetoured);

// Accesses inside every row, in a fixed scattered order, the same for both.
const std::vector<uint32_t>& addresses() {
    static const std::vector<uint32_t> list = [] {
        std::vector<uint32_t> a;
        for (uint32_t i = 0; i < GAME_ADDR_ROWS; i++)
            a.push_back(game_addr_map[(i * 67) % GAME_ADDR_ROWS].us_start);
        return a;
    }();
    return list;
}

// The running build is EU Online: an executable with its entry and size.
bool running_eu_online() {
    static const bool ok = [] {
        static std::string path =
            (std::filesystem::temp_directory_path() / "bench_hooks_eu_online.elf").string();
        uint8_t header[64] = {0x7F, 'E', 'L', 'F'};
        const uint64_t entry = 0x457898;
        for (int i = 0; i < 8; i++)
            header[24 + i] = static_cast<uint8_t>(entry >> (56 - 8 * i));
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        std::fwrite(header, 1, sizeof header, f);
        std::fclose(f);
        std::filesystem::resize_file(path, 5363592);
        static char self[] = "bench_hooks";
        static char* argv[] = {self, path.data(), nullptr};
        game_note_argv(2, argv);
        return game_program_id() == GAME_BUILD_EU_ONLINE;
    }();
    return ok;
}

void BM_GameAddrBuild3(benchmark::State& state) {
    if (!running_eu_online()) {
        state.SkipWithError("not EU Online");
        return;
    }
    const std::vector<uint32_t>& a = addresses();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(game_addr(a[i], 4));
        i = i + 1 == a.size() ? 0 : i + 1;
    }
}

uint32_t upper_bound_addr(uint32_t address, uint32_t length) {
    const GameAddrRow* end = game_addr_map + GAME_ADDR_ROWS;
    const GameAddrRow* after = std::upper_bound(
        game_addr_map, end, address, [](uint32_t a, const GameAddrRow& r) { return a < r.us_start; });
    if (after == game_addr_map || length == 0) return 0;
    const GameAddrRow& row = after[-1];
    if (uint64_t{address} + length > uint64_t{row.us_start} + row.length) return 0;
    return address - row.us_start + row.eu_start;
}

void BM_UpperBoundSameRows(benchmark::State& state) {
    const std::vector<uint32_t>& a = addresses();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(upper_bound_addr(a[i], 4));
        i = i + 1 == a.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_GameAddrBuild3);
BENCHMARK(BM_UpperBoundSameRows);

constexpr size_t kHashBaselineBytes = 24156;

// Guest memory with the reference ranges filled, and the unit's lists as QV_NET_HASH would set them.
bool hash_fixture() {
    static const bool ok = [] {
        vm_base = vm_base ? vm_base : host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        if (!vm_base) return false;
        hook_settings.hash = hook_parse_ranges(HOOK_HASH_RANGES);
        hook_settings.skips = hook_parse_ranges(HOOK_HASH_SKIPS);
        hook_settings.hash_set = true;
        for (const HashRange& r : hook_settings.hash)
            for (uint32_t i = 0; i < r.length; i++)
                vm_base[r.address + i] = static_cast<uint8_t>((r.address + i) * 31);
        return true;
    }();
    return ok;
}

void BM_StateHashBuiltinRanges(benchmark::State& state) {
    if (!hash_fixture()) {
        state.SkipWithError("no guest memory");
        return;
    }
    std::string line;
    uint32_t frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hook_state_hash(frame++, &line));
    }
}

void BM_Fnv1a64OneBuffer(benchmark::State& state) {
    std::vector<uint8_t> buffer(kHashBaselineBytes);
    for (size_t i = 0; i < buffer.size(); i++)
        buffer[i] = static_cast<uint8_t>(i * 31);
    for (auto _ : state) {
        benchmark::DoNotOptimize(hook_fnv1a64(buffer.data(), buffer.size()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StateHashBuiltinRanges);
BENCHMARK(BM_Fnv1a64OneBuffer);

} // namespace
