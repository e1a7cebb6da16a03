// The SPU interpreter: an integer loop interpreted beside the same loop lifted to C++ (apart and in
// turn within one benchmark, whose counters give both rates from the same run), the
// single-precision arithmetic's fast path beside its exact routine, and the software fused
// multiply-add beside the instruction.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "spu/context.h"
#include "spu/interp/dp_float.h"
#include "spu/interp/interp.h"
#include "spu/interp/sp_float.h"
#include "title/image/spu_asm.h"

namespace {

constexpr uint32_t kLoopAt = 0x100;
constexpr int32_t kRounds = 100000;

void put32(SpuContext* c, uint32_t at, uint32_t w) {
    for (int i = 0; i < 4; i++)
        c->ls[at + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
}

// r3 counts down; r4 sums, r5 mixes: five instructions a round.
std::unique_ptr<SpuContext> integer_loop() {
    auto c = std::make_unique<SpuContext>();
    c->ls = c->ls_inline;
    c->image_id = -1;
    title::SpuAssembler a(kLoopAt);
    a.opi("ila", 3, 0, kRounds);
    a.label("loop");
    a.op("a", 4, 4, 3);
    a.op("xor", 5, 5, 4);
    a.opi("roti", 5, 5, 3);
    a.opi("ai", 3, 3, -1);
    a.branch(title::SPU_OP_BRNZ, 3, "loop");
    a.stop(1);
    std::vector<uint32_t> words = a.words();
    for (size_t i = 0; i < words.size(); i++)
        put32(c.get(), kLoopAt + 4 * static_cast<uint32_t>(i), words[i]);
    return c;
}

uint64_t run_interpreted(SpuContext* c) {
    spu_interp_enter(c, kLoopAt);
    return spu_interp_last_steps();
}

// The same loop as translated code would run it: one host operation per instruction.
uint64_t run_lifted(SpuContext* c) {
    SpuReg r3 = {kRounds, kRounds, kRounds, kRounds}, r4 = c->gpr[4], r5 = c->gpr[5];
    do {
        r4 += r3;
        r5 ^= r4;
        r5 = r5 << 3 | r5 >> 29;
        r3 -= 1;
    } while (r3[0] != 0);
    c->gpr[4] = r4;
    c->gpr[5] = r5;
    benchmark::DoNotOptimize(c->gpr[5]);
    return 1 + 5 * kRounds + 1;
}

void BM_InterpretedIntegerLoop(benchmark::State& state) {
    auto c = integer_loop();
    uint64_t steps = 0;
    for (auto _ : state)
        steps += run_interpreted(c.get());
    state.counters["insns/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpretedIntegerLoop);

void BM_LiftedIntegerLoop(benchmark::State& state) {
    auto c = integer_loop();
    uint64_t steps = 0;
    for (auto _ : state)
        steps += run_lifted(c.get());
    state.counters["insns/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiftedIntegerLoop);

// Both forms in turn within each iteration, so that a busy machine slows both alike: the
// interpreter's rate, the lifted rate and the first as a percentage of the second.
void BM_InterpretedBesideLifted(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kLiftedRuns = 16; // the lifted loop is that much quicker
    auto c = integer_loop();
    uint64_t interp_steps = 0, lifted_steps = 0;
    Clock::duration interp_time{}, lifted_time{};
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        interp_steps += run_interpreted(c.get());
        Clock::time_point t1 = Clock::now();
        for (int i = 0; i < kLiftedRuns; i++)
            lifted_steps += run_lifted(c.get());
        Clock::time_point t2 = Clock::now();
        interp_time += t1 - t0;
        lifted_time += t2 - t1;
    }
    double interp_rate =
        static_cast<double>(interp_steps) / std::chrono::duration<double>(interp_time).count();
    double lifted_rate =
        static_cast<double>(lifted_steps) / std::chrono::duration<double>(lifted_time).count();
    state.counters["interp_insns/s"] = interp_rate;
    state.counters["lifted_insns/s"] = lifted_rate;
    state.counters["interp_%_of_lifted"] = 100.0 * interp_rate / lifted_rate;
}
BENCHMARK(BM_InterpretedBesideLifted);

// Normal lanes: exponents close together, results in range.
std::vector<SpuReg> normal_lanes() {
    std::mt19937 g(1);
    std::vector<SpuReg> v(256);
    for (SpuReg& r : v)
        for (int k = 0; k < 4; k++)
            r[k] = (g() & 0x80000000u) | ((120 + g() % 16) << 23) | (g() & 0x7FFFFF);
    return v;
}

enum SpOp { OP_FA, OP_FM, OP_FMA };

void sp_bench(benchmark::State& state, SpOp op, SpuSpTier tier) {
    std::vector<SpuReg> v = normal_lanes();
    SpuSpTier saved = spu_sp_tier;
    spu_sp_tier = tier;
    size_t i = 0;
    for (auto _ : state) {
        const SpuReg &a = v[i & 255], &b = v[(i + 1) & 255], &c = v[(i + 2) & 255];
        SpuReg r = op == OP_FA   ? spu_sp_fa(a, b)
                   : op == OP_FM ? spu_sp_fm(a, b)
                                 : spu_sp_madd(a, b, c, SPU_SP_FMA);
        benchmark::DoNotOptimize(r);
        i++;
    }
    spu_sp_tier = saved;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4); // lanes
}
BENCHMARK_CAPTURE(sp_bench, fa_fast, OP_FA, SPU_SP_TIER_ALL);
BENCHMARK_CAPTURE(sp_bench, fa_exact, OP_FA, SPU_SP_TIER_EXACT);
BENCHMARK_CAPTURE(sp_bench, fm_fast, OP_FM, SPU_SP_TIER_ALL);
BENCHMARK_CAPTURE(sp_bench, fm_exact, OP_FM, SPU_SP_TIER_EXACT);
BENCHMARK_CAPTURE(sp_bench, fma_fast, OP_FMA, SPU_SP_TIER_ALL);
BENCHMARK_CAPTURE(sp_bench, fma_exact, OP_FMA, SPU_SP_TIER_EXACT);

std::vector<double> doubles() {
    std::mt19937_64 g(2);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    std::vector<double> v(256);
    for (double& x : v)
        x = d(g);
    return v;
}

void BM_SoftFma(benchmark::State& state) {
    std::vector<double> v = doubles();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(soft_fma(v[i & 255], v[(i + 1) & 255], v[(i + 2) & 255]));
        i++;
    }
}
BENCHMARK(BM_SoftFma);

void BM_HostFma(benchmark::State& state) {
    if (!spu_fma_hardware()) {
        state.SkipWithError("this processor has no FMA3");
        return;
    }
    std::vector<double> v = doubles();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host_fma(v[i & 255], v[(i + 1) & 255], v[(i + 2) & 255]));
        i++;
    }
}
BENCHMARK(BM_HostFma);

} // namespace
