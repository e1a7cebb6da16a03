/*
 * Holds two diagnostics for the ticker's passes, both switched by environment variables: one
 * pushes events into a guest queue, the other times presents and prints the totals about once a
 * second. Their counters g_passes and g_pace are plain variables, so the calls belong on one
 * thread.
 */
#include "display/ticker_diag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "display/pacing_clock.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

constexpr uint32_t kDefaultQueue = 3;
constexpr uint64_t kInjectEvery = 8;
constexpr uint64_t kInjectSource = 0x1234;
constexpr int kInjectReports = 12;
constexpr uint64_t kTraceIntervalMs = 1000;

uint32_t read_inject_queue() { return ticker_inject_queue(env_get("WYLO_INJECT_Q3")); }
EnvSwitch g_pace_trace{"WYLO_PACETRACE", ENV_SET};

struct PaceCounts {
    int ticks, presents;
    uint64_t present_ms;
    uint64_t since_ms;
};
PaceCounts g_pace;
std::atomic<int> g_inject_reports{0};
uint64_t g_passes = 0;  // ticker thread only

} // namespace

uint32_t ticker_inject_queue(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // Text such as "7" gives 7, while "1", "abc" and a number beyond 32 bits all give 3.
    if (end == text || errno != 0 || v < 2 || v > UINT32_MAX) return kDefaultQueue;
    return static_cast<uint32_t>(v);
}

void ticker_diag_inject() {
    uint32_t queue = env_cached<uint32_t, read_inject_queue>();
    // g_passes moves only while the switch is set; pushes fall on passes 8, 16, 24 and so on.
    if (!queue || ++g_passes % kInjectEvery != 0) return;
    int32_t rc = lv2_event_queue_push(queue, kInjectSource, 0, 0, 0);
    // Only the printed line is rationed; the pushes go on.
    if (report_turn(g_inject_reports, kInjectReports)) std::printf("[INJQ3] injected q%u event rc=%d\n", queue, rc);
}

bool ticker_pace_trace_on() { return g_pace_trace.on(); }

void ticker_pace_trace(int ticks, void (*present)()) {
    uint64_t t0 = display_clock_ms();
    // Zero means no interval has begun, so the first traced pass starts one.
    if (g_pace.since_ms == 0) g_pace.since_ms = t0;
    g_pace.ticks += ticks;
    present();
    uint64_t t1 = display_clock_ms();
    g_pace.presents++;
    g_pace.present_ms += t1 - t0;
    if (t1 - g_pace.since_ms < kTraceIntervalMs) return;
    // Whole milliseconds: 990 ms over 60 presents prints 16.
    unsigned long long avg = g_pace.presents ? g_pace.present_ms / g_pace.presents : 0;
    std::printf("[PACE] process_fifo=%d/s  present=%d/s  present_total=%llums/s (avg %llums)\n", g_pace.ticks,
                g_pace.presents, static_cast<unsigned long long>(g_pace.present_ms), avg);
    g_pace.ticks = g_pace.presents = 0;
    g_pace.present_ms = 0;
    g_pace.since_ms = t1;
}
