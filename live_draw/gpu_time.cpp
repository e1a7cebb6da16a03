/*
 * Measures how long the GPU spends on each list by bracketing it with two timestamps and turning
 * the finished pair into microseconds. Frame start writes the first query, frame end writes the
 * second and resolves both, the submission ties the slot to a fence value, and the poll hands
 * results back once that fence has completed. The calls must come in that order for each list: the
 * started and pending flags make a step do nothing when the one before it did not happen.
 */
#include "live_draw/gpu_time.h"

#include <cstdio>

#include "live_draw/context.h"
#include "live_draw/timestamp_heap.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kQueries = 2 * LD_GPU_TIME_SLOTS;
constexpr double kUsPerSecond = 1e6;
constexpr uint32_t kPhaseFrameEnd = 2; // the phase byte with the frames-in-flight test off

struct Slot {
    uint64_t fence;
    uint32_t phase;
    int64_t qpc;
};

struct GpuTime {
    bool on = false;
    LdTimestampHeap stamps = {};
    double us_per_tick = 0;
    Slot slots[LD_GPU_TIME_SLOTS] = {};
    // Both only grow; the slot is the counter mod 64 and owns queries 2n and 2n+1. With written at
    // 70 the slot is 6 and its queries are 12 and 13.
    uint64_t written = 0, read = 0; // slots written and read, counted
    bool started = false;           // the current list has its start timestamp
    bool pending = false;           // its end was resolved: the submission takes the slot
};
GpuTime g_time;

} // namespace

void ld_gpu_time_init(LiveDrawContext* c) {
    static bool done = false;
    if (done) return;
    // Set before the attempt, so a failed setup is not retried.
    done = true;
    const char* v = env_get("RSX_GPU_TIME");
    if (v && v[0] == '0') return;
    if (!ld_timestamp_heap_make(c->device, kQueries, &g_time.stamps)) return;
    g_time.us_per_tick = kUsPerSecond / static_cast<double>(g_time.stamps.frequency);
    g_time.on = true;
    std::fprintf(stderr, "[gpu-time] timestamp queries on (%llu Hz)\n",
                 static_cast<unsigned long long>(g_time.stamps.frequency));
}

bool ld_gpu_time_on() {
    return g_time.on;
}

void ld_gpu_time_frame_start(LiveDrawContext* c) {
    GpuTime& t = g_time;
    if (!t.on || t.started) return;
    // With all slots taken, a poll without output drops finished results to make room. If the GPU
    // has finished none, this list goes untimed.
    if (t.written - t.read >= LD_GPU_TIME_SLOTS) ld_gpu_time_poll(c, nullptr, 0);
    if (t.written - t.read >= LD_GPU_TIME_SLOTS) return;
    gpu_timestamp(c->list, t.stamps.heap, 2 * static_cast<uint32_t>(t.written % LD_GPU_TIME_SLOTS));
    t.started = true;
}

void ld_gpu_time_frame_end(LiveDrawContext* c) {
    GpuTime& t = g_time;
    if (!t.on || !t.started) return;
    t.started = false;
    uint32_t n = static_cast<uint32_t>(t.written % LD_GPU_TIME_SLOTS);
    gpu_timestamp(c->list, t.stamps.heap, 2 * n + 1);
    ld_timestamp_resolve(c->list, t.stamps, 2 * n, 2);
    t.slots[n] = {0, 0, 0};
    t.pending = true;
}

void ld_gpu_time_submitted(uint64_t fence_value, bool frame_end, int64_t qpc) {
    GpuTime& t = g_time;
    if (!t.pending) return;
    t.pending = false;
    t.slots[t.written % LD_GPU_TIME_SLOTS] = {fence_value, frame_end ? kPhaseFrameEnd : 0, qpc};
    // Advancing only here keeps the poll from reaching a slot whose fence is not known yet.
    t.written++;
}

uint32_t ld_gpu_time_poll(LiveDrawContext* c, LdGpuFrameTime* out, uint32_t room) {
    GpuTime& t = g_time;
    if (!t.on) return 0;
    uint64_t done = gpu_fence_completed(c->fence);
    uint32_t n = 0;
    while (t.read < t.written) {
        const Slot& s = t.slots[t.read % LD_GPU_TIME_SLOTS];
        // Stops at the first unfinished slot instead of skipping it, so results keep submission
        // order. Without `out`, `room` is ignored.
        if (s.fence == 0 || s.fence > done || (out && n == room)) break;
        const uint64_t* ticks = t.stamps.ticks + 2 * (t.read % LD_GPU_TIME_SLOTS);
        if (out) {
            // An end before its start gives 0, not a huge wrapped unsigned difference.
            double us = ticks[1] >= ticks[0] ? static_cast<double>(ticks[1] - ticks[0]) * t.us_per_tick : 0;
            out[n] = {s.fence, us, s.phase, s.qpc};
        }
        n++;
        t.read++;
    }
    return n;
}
