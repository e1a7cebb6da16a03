#pragma once
// A detourable function for the benchmarks: a translated function's worth of work behind the
// prologue translated functions have.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/platform/detour.h"

namespace bench_fixture {

constexpr size_t kFixtureBytes = 64;

// A few register updates of the context.
inline void body(PpuContext* ctx) {
    for (int i = 0; i < 8; i++)
        ctx->gpr[3 + i] += ctx->gpr[12 + i] ^ static_cast<uint64_t>(i);
}

// push rbx; sub rsp, 0x20; mov rax, body; call rax; add rsp, 0x20; pop rbx; ret.
inline void put_callable(uint8_t* at) {
    const uint8_t head[] = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0xB8};
    const uint8_t tail[] = {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3};
    uint64_t target = reinterpret_cast<uint64_t>(&body);
    std::memcpy(at, head, sizeof head);
    std::memcpy(at + sizeof head, &target, sizeof target);
    std::memcpy(at + sizeof head + sizeof target, tail, sizeof tail);
}

// Two callables near the code, the second the one lifted function of a one-row table at `guest`;
// the first, left plain, or null when no code could be reserved.
inline uint8_t* put_one_row_table(PpuLiftedFunction* row, uint32_t guest) {
    auto* code = static_cast<uint8_t*>(hook_code_reserve_near(reinterpret_cast<const void*>(&body), 0x1000));
    if (!code) return nullptr;
    put_callable(code);
    put_callable(code + kFixtureBytes);
    *row = {guest, 0, reinterpret_cast<PpuHostFunction>(code + kFixtureBytes), 0};
    ppu_game.table = row;
    ppu_game.count = 1;
    return code;
}

// Calls `fn` in a loop on a context of guest thread `tid`.
inline void run_calls(benchmark::State& state, PpuHostFunction fn, uint64_t tid = 0) {
    if (!fn) {
        state.SkipWithError("no fixture");
        return;
    }
    PpuContext ctx{};
    ctx.tid = tid;
    for (auto _ : state) {
        fn(&ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

} // namespace bench_fixture
