/*
 * Measures how long an SPU thread takes from its latest receive to its next answer. A receive arms
 * the thread's record with the time and the cycle count; the answer disarms it and adds the
 * difference to a histogram and to running totals. Once five seconds have passed since the first
 * answer of a period, the answer that notices it prints a summary to stderr and starts afresh. One
 * mutex guards the records and the clock.
 */
#include "spu/tick_stats.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "host/thread.h"
#include "src/core/process/env.h"

namespace {

constexpr int kTracked = 4;
// 80 buckets of 0.25 ms cover 0 to 20 ms; the last one also takes whatever is longer.
constexpr int kBuckets = 80;
constexpr double kBucketMs = 0.25;
constexpr double kLateMs = 5.333;
constexpr int64_t kPeriodNs = 5000000000;
constexpr double kNsPerMs = 1e6;

struct TickRecord {
    uint32_t spu_id;
    bool armed;
    int64_t armed_at;
    uint64_t armed_cycles;
    int64_t period_start;
    uint32_t answers, late;
    uint32_t histogram[kBuckets];
    double sum_ms, max_ms;
    uint64_t cycles;
};

EnvSwitch g_tick_stats{"SPU_TICK_STATS", ENV_SET};
EnvSwitch g_audio_rate{"AUDIO_RATE", ENV_SET};
std::mutex g_lock;
TickRecord g_records[kTracked];
int g_record_count = 0;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t (*g_now)() = steady_ns;

bool enabled() { return g_tick_stats.on() || g_audio_rate.on(); }

// The SPU's record, taken on first sight while one of the four is free; null otherwise.
TickRecord* record_of(uint32_t spu_id) {
    // The caller must hold g_lock. Records are never given back, so a fifth SPU stays uncounted
    // for good.
    for (int i = 0; i < g_record_count; i++)
        if (g_records[i].spu_id == spu_id) return &g_records[i];
    if (g_record_count == kTracked) return nullptr;
    TickRecord* r = &g_records[g_record_count++];
    *r = TickRecord{};
    r->spu_id = spu_id;
    return r;
}

// The upper edge of the first bucket at which the running count reaches `percent` of the answers.
double percentile_ms(const TickRecord& r, uint64_t percent) {
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; b++) {
        seen += r.histogram[b];
        // Compared in whole numbers: with 40 answers, 95 percent is reached at the 38th. Bucket 7
        // then reads as 2.00 ms.
        if (seen * 100 >= percent * r.answers) return (b + 1) * kBucketMs;
    }
    return kBuckets * kBucketMs;
}

void report_and_restart(TickRecord* r) {
    // Needs at least one answer, since the means divide by the count.
    std::fprintf(stderr,
                 "[spu-tick] tid 0x%X: %u answers, mean %.2f ms, p95 %.2f, p99 %.2f, max %.2f, over 5.33 ms: %u; "
                 "on the CPU %.2f M cycles per answer\n",
                 r->spu_id, r->answers, r->sum_ms / r->answers, percentile_ms(*r, 95), percentile_ms(*r, 99),
                 r->max_ms, r->late, static_cast<double>(r->cycles) / r->answers / 1e6);
    TickRecord fresh{};
    fresh.spu_id = r->spu_id;
    fresh.armed = r->armed;
    *r = fresh;
}

} // namespace

void spu_tick_note_receive(uint32_t spu_id) {
    if (!enabled()) return;
    std::lock_guard<std::mutex> hold(g_lock);
    TickRecord* r = record_of(spu_id);
    if (!r) return;
    // A second receive before the answer moves the start, so the time runs from the later one.
    r->armed = true;
    r->armed_at = g_now();
    r->armed_cycles = host_thread_cycles_self();
}

void spu_tick_note_answer(uint32_t spu_id, bool in_group) {
    if (!enabled()) return;
    std::lock_guard<std::mutex> hold(g_lock);
    TickRecord* r = record_of(spu_id);
    if (!r || !in_group || !r->armed) return;
    int64_t now = g_now();
    uint64_t cycles = host_thread_cycles_self();
    r->armed = false;
    double ms = static_cast<double>(now - r->armed_at) / kNsPerMs;
    // The period starts at its first answer, so idle time before it does not count.
    if (r->answers == 0) r->period_start = now;
    r->answers++;
    // 1.3 ms falls in bucket 5 and 25 ms in the last, 79; a clock that ran backwards lands in 0.
    int bucket = static_cast<int>(ms / kBucketMs);
    r->histogram[bucket < 0 ? 0 : bucket >= kBuckets ? kBuckets - 1 : bucket]++;
    r->sum_ms += ms;
    if (ms > r->max_ms) r->max_ms = ms;
    if (ms > kLateMs) r->late++;
    // A count that did not grow is left out, as the unsigned difference would wrap.
    if (cycles > r->armed_cycles) r->cycles += cycles - r->armed_cycles;
    if (now - r->period_start >= kPeriodNs) report_and_restart(r);
}

void spu_tick_stats_use_clock(int64_t (*now_ns)()) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_now = now_ns ? now_ns : steady_ns;
}
