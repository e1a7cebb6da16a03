// The private random draw's speed goal: within 2x of a plain LCG step with its shuffle table, the
// draw's own arithmetic without the call-site lookup. Both walk the same callers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "rollback/rng_streams.h"

namespace {

// Return addresses of a frame's draw sites: a few effect and decoration callers.
constexpr uint32_t kCallers[] = {0x0002E34C, 0x000302D0, 0x00030500, 0x00051234,
                                 0x00071238, 0x000A0010, 0x000C4440, 0x00322484};
constexpr uint32_t kCallerCount = sizeof kCallers / sizeof kCallers[0];

uint32_t same_identity(uint32_t key) {
    return key;
}

void BM_PrivateDraw(benchmark::State& state) {
    auto s = std::make_unique<RngStreams>();
    rb_rng_reset(*s);
    rb_rng_pin(*s, 0x5EED);
    uint32_t i = 0, sum = 0;
    for (auto _ : state) {
        sum += rb_rng_draw(*s, kCallers[i], same_identity);
        benchmark::ClobberMemory();
        i = (i + 1) % kCallerCount;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PrivateDraw);

// One stream per caller, found by the caller's index: the step and the table, nothing else.
void BM_PlainLcgWithTable(benchmark::State& state) {
    struct Plain {
        uint32_t state, last, table[RB_RNG_TABLE];
    };
    Plain streams[kCallerCount];
    for (uint32_t c = 0; c < kCallerCount; ++c) {
        uint32_t x = kCallers[c];
        for (uint32_t& t : streams[c].table)
            t = x = rb_rng_lcg(x);
        streams[c].state = streams[c].last = x;
    }
    uint32_t i = 0, sum = 0;
    for (auto _ : state) {
        Plain& p = streams[i];
        p.state = rb_rng_lcg(p.state);
        uint32_t j = p.last & (RB_RNG_TABLE - 1);
        uint32_t out = p.table[j];
        p.table[j] = p.state;
        p.last = out;
        sum += out & RB_RNG_OUT_MASK;
        benchmark::ClobberMemory();
        i = (i + 1) % kCallerCount;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PlainLcgWithTable);

} // namespace
