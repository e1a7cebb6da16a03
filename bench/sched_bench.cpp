// Scheduling hot paths against their plain equivalents in the same run: a trace append against
// one atomic add and four stores, a wait booking against two clock reads, a short sleep against
// its request, and a latency line against formatting it into a stack buffer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/process.h"
#include "host/sched.h"
#include "src/core/sched/sched.h"
#include "src/core/sched/sched_latency.h"
#include "src/core/sched/sched_trace.h"
#include "src/core/sched/sched_wait.h"

namespace {

constexpr uint32_t kRecords = 1 << 20;

struct Plain {
    uint64_t timestamp;
    uint16_t kind, tag;
    uint32_t value;
};

void BM_PlainAddAndFourStores(benchmark::State& state) {
    static std::vector<Plain> records(kRecords);
    std::atomic<uint32_t> next{0};
    for (auto _ : state) {
        uint32_t i = next.fetch_add(1, std::memory_order_relaxed) & (kRecords - 1);
        records[i].kind = 1;
        records[i].tag = 2;
        records[i].value = 3;
        records[i].timestamp = 4;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainAddAndFourStores);

void BM_TraceAppend(benchmark::State& state) {
    static std::vector<SchedTraceRecord> records(kRecords);
    SchedTraceBuffer b;
    b.records = records.data();
    b.capacity = kRecords;
    for (auto _ : state) {
        if (b.next.load(std::memory_order_relaxed) >= kRecords) b.next.store(0);  // keep appending, never dropping
        sched_trace_append(&b, 1, 3, 2, 4);
    }
}
BENCHMARK(BM_TraceAppend);

void BM_TwoClockReads(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
}
BENCHMARK(BM_TwoClockReads);

// On the accounted thread, with a frame mark: the booking the main thread pays per wait.
void BM_WaitBeginEnd(benchmark::State& state) {
    static bool once = [] {
        host_setenv("PS3_SCHED_PRIO_MAIN", "X");  // leave the benchmark thread's priority alone
        sched_apply_thread_policy(SCHED_ROLE_MAIN, 1001, "bench");
        return true;
    }();
    (void)once;
    sched_wait_frame_mark();
    for (auto _ : state) sched_wait_end(1, sched_wait_begin());
}
BENCHMARK(BM_WaitBeginEnd);

// Elapsed time over the request, as a counter: 1.00 is exact.
void sleep_ratio(benchmark::State& state, bool (*sleep)(uint64_t)) {
    constexpr uint64_t kUs = 200;
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        sleep(kUs);
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["elapsed_over_request"] = total / static_cast<double>(state.iterations()) / kUs;
}
bool pause_sleep(uint64_t us) { return sched_pause_sleep(us, 1000000000, sched_qpc_now, host_yield); }
void BM_Sleep200usTimer(benchmark::State& state) { sleep_ratio(state, sched_hires_wait); }
void BM_Sleep200usPause(benchmark::State& state) { sleep_ratio(state, pause_sleep); }
BENCHMARK(BM_Sleep200usTimer)->UseRealTime();
BENCHMARK(BM_Sleep200usPause)->UseRealTime();

// Both line benchmarks run in bursts that fit the ring, with an untimed pause between them in
// which the writer empties it, as a game's frame would leave it to.
constexpr long kBurst = 256;
template <typename Line> void in_bursts(benchmark::State& state, Line line) {
    long seq = 0;
    for (auto _ : state) {
        line(seq);
        if (++seq % kBurst) continue;
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        state.ResumeTiming();
    }
}

void BM_SnprintfStackLine(benchmark::State& state) {
    in_bursts(state, [](long seq) {
        char line[SCHED_LINE_CAP];
        int n = std::snprintf(line, sizeof line, "%c %lld %ld\n", 'W', static_cast<long long>(sched_qpc_now()), seq);
        benchmark::DoNotOptimize(line);
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_SnprintfStackLine);

void latency_line(SchedLatencyLog* l, ...) {
    va_list args;
    va_start(args, l);
    sched_latency_vevent(l, 'W', "%ld", args);
    va_end(args);
}

void BM_LatencyEvent(benchmark::State& state) {
    static SchedLatencyLog* log = [] {
        auto* l = new SchedLatencyLog;
        std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/bench_latency.log";
        sched_latency_open(l, {path.c_str(), nullptr, nullptr, nullptr});
        return l;
    }();
    uint64_t dropped = log->dropped.load();
    in_bursts(state, [](long seq) { latency_line(log, seq); });
    state.counters["dropped"] = static_cast<double>(log->dropped.load() - dropped);
}
BENCHMARK(BM_LatencyEvent);

} // namespace
