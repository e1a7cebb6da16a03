// The display's timing: how late the precise wait and a plain sleep wake for deadlines 2-16 ms
// ahead, and what the headless vblank ticker costs a core and how late its vblanks are.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "display/pacing_slots.h"
#include "display/pacing_wait.h"
#include "display/ticker.h"
#include "host/thread.h"
#include "src/kernel/lv2_time.h"

namespace {

constexpr int kWaitsPerCase = 40;

// Median and 99th percentile, in microseconds, as counters.
void report(benchmark::State& state, std::vector<int64_t> ticks, int64_t frequency, const char* what) {
    if (ticks.empty()) return;
    std::sort(ticks.begin(), ticks.end());
    auto us = [&](size_t i) { return static_cast<double>(ticks[i]) * 1e6 / static_cast<double>(frequency); };
    state.counters[std::string(what) + "_median_us"] = us(ticks.size() / 2);
    state.counters[std::string(what) + "_p99_us"] = us(std::min(ticks.size() - 1, ticks.size() * 99 / 100));
}

void BM_PreciseWaitOvershoot(benchmark::State& state) {
    host_thread_precise_timers();
    const int64_t f = lv2_qpc_frequency();
    const int64_t ahead = state.range(0) * f / 1000;
    std::vector<int64_t> late;
    for (auto _ : state) {
        PacingWaitResult r;
        pacing_wait_until(&r, lv2_qpc_now() + ahead, f, nullptr, nullptr, 0, static_cast<uint32_t>(state.range(1)), 0);
        late.push_back(r.overshoot);
    }
    report(state, late, f, "overshoot");
}
BENCHMARK(BM_PreciseWaitOvershoot)
    ->ArgsProduct({{2, 4, 8, 16}, {0, 200}})
    ->ArgNames({"ms", "spin_us"})
    ->Iterations(kWaitsPerCase)
    ->UseRealTime();

// The plain sleep of the standard library: clock_nanosleep on Linux, Sleep under Windows.
void BM_PlainSleepOvershoot(benchmark::State& state) {
    const int64_t f = lv2_qpc_frequency();
    const int64_t ahead = state.range(0) * f / 1000;
    using Clock = std::chrono::steady_clock;  // the counter's own clock
    std::vector<int64_t> late;
    for (auto _ : state) {
        int64_t deadline = lv2_qpc_now() + ahead;
        std::this_thread::sleep_until(Clock::time_point(Clock::duration(deadline)));
        late.push_back(std::max<int64_t>(0, lv2_qpc_now() - deadline));
    }
    report(state, late, f, "overshoot");
}
BENCHMARK(BM_PlainSleepOvershoot)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->ArgName("ms")->Iterations(kWaitsPerCase)->UseRealTime();

void no_fifo() {}

// Two seconds of headless ticking with the default spin: processor share of the ticker thread and
// the lateness of each vblank (slot 3, cleared before every pass).
void BM_HeadlessTicker(benchmark::State& state) {
    host_thread_precise_timers();
    TickerOps saved = ticker_ops;
    ticker_ops.process_fifo = no_fifo;  // no guest: the walk would find no work either
    const int64_t f = lv2_qpc_frequency();
    std::vector<int64_t> late;
    double cpu_share = 0;
    for (auto _ : state) {
        Ticker t{};
        ticker_read_settings(&t.s);
        ticker_init_clock(&t);
        uint64_t clock = host_thread_cpu_clock_self();
        int64_t cpu0 = host_thread_cpu_time_us(clock);
        int64_t start = lv2_qpc_now(), end = start + 2 * f;
        while (lv2_qpc_now() < end) {
            int64_t vblanks = pacing_slot_read(PACING_VBLANKS);
            pacing_slot_store(PACING_TICK_LATENESS, 0);
            ticker_pass(&t);
            if (pacing_slot_read(PACING_VBLANKS) != vblanks) late.push_back(pacing_slot_read(PACING_TICK_LATENESS));
        }
        int64_t cpu_us = host_thread_cpu_time_us(clock) - cpu0;
        host_thread_cpu_clock_release(clock);
        cpu_share = static_cast<double>(cpu_us) / (2e6);
    }
    ticker_ops = saved;
    state.counters["cpu_percent"] = cpu_share * 100;
    report(state, late, f, "lateness");
}
BENCHMARK(BM_HeadlessTicker)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
