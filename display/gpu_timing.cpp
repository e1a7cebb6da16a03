/*
 * Turns the GPU's begin and end timestamps into busy, held and latency figures. A poll first
 * renews the clock calibration and the display timing, then takes the finished slots of the
 * timestamp ring in order, since each list is measured against the end of the one before.
 * gpu_timing.lock guards the statistics: a poll gives up when it is taken, while the queue
 * statistics and the reset wait for it. The busy totals live in the timestamp ring itself and are
 * read without that lock.
 */
#include "display/gpu_timing.h"

#include <algorithm>
#include <cmath>

#include "display/display_lock.h"
#include "display/ld_view.h"
#include "display/pacing_clock.h"
#include "src/core/sched/sched.h"

GpuTimingStats gpu_timing;

namespace {

constexpr uint64_t kCalibrateEveryMs = 100, kDisplayTimingEveryMs = 1000;
constexpr double kMsPerSecond = 1000, kUsPerSecond = 1e6;
constexpr double kHeldLongMs = 1, kJustAfterRefreshMs = 1.5, kMissSlackMs = 0.5;

// The first call is due whatever the clock says. The time is stored before the caller tries, so a
// failed attempt also waits out the interval.
bool due(bool* tried, uint64_t* last, uint64_t now, uint64_t every) {
    if (*tried && now - *last < every) return false;
    *tried = true;
    *last = now;
    return true;
}

// A straight line through the calibration point. With cal_gpu 1000, cal_qpc 5000 and 0.1 counter
// ticks per GPU tick, GPU time 1500 becomes 5050.
double to_qpc(const GpuTimingStats& s, uint64_t gpu) {
    return s.cal_qpc + s.qpc_per_gpu_tick * (static_cast<double>(gpu) - s.cal_gpu);
}

// The counter runs on past the ring's size, so the 257th value overwrites the first. Readers cap
// it at 256 to get the number of valid entries.
void put_ring(float* ring, uint32_t* counter, double value) {
    ring[*counter % GPU_TIMING_RING] = static_cast<float>(value);
    (*counter)++;
}

// One finished list: its busy time, its hold before the GPU started it, its kind's latency.
void take_slot(GpuTimingStats& s, LdTimestampRing* ring, const LdTimestampSlot& slot, uint32_t index,
               double qpc_hz) {
    // Each slot owns two neighbouring readback entries: slot 3 has 6 and 7. An empty or reversed
    // pair adds no busy time, which keeps the unsigned difference from wrapping.
    uint64_t begin = ring->readback[2 * index], end = ring->readback[2 * index + 1];
    if (begin < end) {
        ring->busy_ticks += end - begin;
        ring->busy_lists += 1;
    }
    double q = static_cast<double>(slot.submit_qpc);
    // Without a submit time or a calibration the list counts as busy time only, and last_end stays
    // as it was.
    if (slot.submit_qpc == 0 || s.qpc_per_gpu_tick <= 0) return;
    double b = to_qpc(s, begin), e = to_qpc(s, end);
    double p = s.last_end;
    s.last_end = e;
    if (sched_latency_enabled())
        sched_latency_event('G', "%lld %lld %lld", static_cast<long long>(slot.submit_qpc),
                            static_cast<long long>(b), static_cast<long long>(e));
    // Waiting behind the previous list is not a hold. Submitted at 100, previous end at 150 and
    // begin at 170 give 20 ticks, not 70. A begin that converts to an earlier time counts as 0.
    double held = qpc_hz > 0 ? std::max(0.0, b - std::max(p, q)) : 0;
    double ms = qpc_hz > 0 ? kMsPerSecond / qpc_hz : 0;
    // qpc_hz ticks are one second; a longer hold is left out of the held statistics.
    if (held <= qpc_hz) {
        s.lists++;
        s.held_ticks += held;
        put_ring(s.held_ring, &s.held_counter, held * ms);
        if (held * ms >= kHeldLongMs) {
            s.held_1ms++;
            if (s.dwm_period > 0) {
                double per = static_cast<double>(s.dwm_period);
                double phase = std::fmod(b - static_cast<double>(s.dwm_vblank), per);
                // fmod keeps the sign of its first operand, so a begin before the sampled vblank
                // needs one period added.
                if (phase < 0) phase += per;
                if (phase * ms <= kJustAfterRefreshMs) s.held_after_refresh++;
            }
        }
    }
    if ((slot.kind == 1 || slot.kind == 2) && qpc_hz > 0) {
        GpuKindStats& k = s.kinds[slot.kind - 1];
        double r = std::max(0.0, e - q) * ms;
        k.count++;
        k.total_ms += r;
        put_ring(k.ring, &k.counter, r);
        if (s.dwm_period > 0) {
            double per = static_cast<double>(s.dwm_period), v = static_cast<double>(s.dwm_vblank);
            // Compares the first refresh at or after the end with the one at or after submission
            // plus 0.5 ms. With a 16 ms period and vblank at 0, submission at 10 and end at 20
            // give 2 > 1, a miss. Submission at 15.8 gives 2 for both, so no miss.
            if (std::ceil((e - v) / per) > std::ceil((q + kMissSlackMs / ms - v) / per)) k.missed_refreshes++;
        }
    }
}

} // namespace

void pacing_gpu_timing_poll() {
    LdTimestampRing* ring = ld_view.timestamps;
    GpuTimingStats& s = gpu_timing;
    if (!ring || !s.lock.try_lock()) return;
    uint64_t completed = ld_view.fence_completed();
    uint64_t now = display_clock_ms();
    double qpc_hz = static_cast<double>(pacing_counter.frequency());
    if (due(&s.cal_tried, &s.last_cal_ms, now, kCalibrateEveryMs)) {
        uint64_t gpu = 0, qpc = 0, hz = ld_view.timestamp_frequency();
        if (ld_view.clock_calibration(&gpu, &qpc) && hz != 0 && qpc_hz > 0) {
            s.cal_gpu = static_cast<double>(gpu);
            s.cal_qpc = static_cast<double>(qpc);
            s.qpc_per_gpu_tick = qpc_hz / static_cast<double>(hz);
        }
    }
    if (due(&s.dwm_tried, &s.last_dwm_ms, now, kDisplayTimingEveryMs)) {
        int64_t v = 0, p = 0;
        if (pacing_dwm_timing(&v, &p)) {
            s.dwm_vblank = v;
            s.dwm_period = p;
        } else {
            // Period 0 switches off the refresh tests until a later sample succeeds. A failed
            // calibration, by contrast, keeps the previous one.
            s.dwm_period = 0;
        }
    }
    uint32_t write = ring->write.load(std::memory_order_acquire);
    for (uint32_t read = ring->read.load(); read != write; read = ring->read.load()) {
        uint32_t index = read % LD_TIMESTAMP_SLOTS;
        const LdTimestampSlot& slot = ring->slots[index];
        // Stops at the first unfinished list to keep the order. Fence 5 passes once 5 is
        // completed; fence 0 wraps to the largest value and stops the walk too.
        if (slot.fence - 1 >= completed) break;
        take_slot(s, ring, slot, index, qpc_hz);
        // Advanced only after take_slot() has read the slot, so the slot is not given up while
        // still in use.
        ring->read.store(read + 1, std::memory_order_release);
    }
    s.lock.unlock();
}

// Polls first to include lists just finished. 5,000,000 ticks at 100 MHz give 50 ms; an unknown
// frequency gives 0.
double pacing_gpu_busy_ms() {
    pacing_gpu_timing_poll();
    LdTimestampRing* ring = ld_view.timestamps;
    if (!ring) return -1;
    uint64_t hz = ld_view.timestamp_frequency();
    if (hz == 0) return 0;
    return static_cast<double>(ring->busy_ticks.load()) * (kUsPerSecond / static_cast<double>(hz)) /
           kMsPerSecond;
}

// Reports what earlier polls gathered and does not poll. The outputs are set first, so each early
// return leaves them defined.
void pacing_gpu_queue_stats(double* held_ms_total, uint64_t* lists, uint64_t* held_1ms,
                            uint64_t* held_after_refresh, double* median_held_ms) {
    *held_ms_total = 0;
    *lists = *held_1ms = *held_after_refresh = 0;
    *median_held_ms = -1;
    double qpc_hz = static_cast<double>(pacing_counter.frequency());
    if (!ld_view.timestamps || qpc_hz <= 0) return;
    GpuTimingStats& s = gpu_timing;
    std::lock_guard<std::mutex> hold(s.lock);
    *held_ms_total = s.held_ticks * kMsPerSecond / qpc_hz;
    *lists = s.lists;
    *held_1ms = s.held_1ms;
    *held_after_refresh = s.held_after_refresh;
    uint32_t n = std::min<uint32_t>(s.held_counter, GPU_TIMING_RING);
    if (n == 0) return;
    float sorted[GPU_TIMING_RING];
    std::copy(s.held_ring, s.held_ring + n, sorted);
    // Works on a copy, as it reorders the values. For an even count this takes the upper middle
    // one: of 4, the third smallest.
    std::nth_element(sorted, sorted + n / 2, sorted + n);
    *median_held_ms = sorted[n / 2];
}

// Cleared field by field because the mutex cannot be assigned. The held ring keeps its old values,
// which a counter of 0 puts out of reach, and the next poll calibrates at once.
void gpu_timing_reset() {
    GpuTimingStats& s = gpu_timing;
    std::lock_guard<std::mutex> hold(s.lock);
    s.cal_gpu = s.cal_qpc = s.qpc_per_gpu_tick = 0;
    s.last_cal_ms = s.last_dwm_ms = 0;
    s.cal_tried = s.dwm_tried = false;
    s.dwm_vblank = s.dwm_period = 0;
    s.last_end = 0;
    s.lists = s.held_1ms = s.held_after_refresh = 0;
    s.held_ticks = 0;
    s.held_counter = 0;
    for (GpuKindStats& k : s.kinds)
        k = GpuKindStats{};
}
