#pragma once
// A detourable function for the benchmarks: a translated function's worth of work behind the
// prologue translated functions have.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"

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
