#include "live_draw/present_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "display/game_window.h"
#include "display/slow_frames.h"
#include "display/window_host.h"
#include "host/sched.h"
#include "live_draw/context.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kLeadPassEvery = 30, kLeadPassMinSamples = 60;
constexpr int64_t kHalfMsDivisor = 2000, kPeriodGuardDivisor = 5000;

// The monitor nearest the game window and its refresh rate; 0 for what cannot be read.
void window_display(uintptr_t* monitor, uint32_t* hz) {
    DisplayWindow* w = game_window.window;
    *monitor = 0, *hz = 0;
    if (w && display_window_ops.window_refresh) display_window_ops.window_refresh(w, monitor, hz);
}

uint32_t monitor_refresh_hz(uintptr_t) {
    uintptr_t monitor;
    uint32_t hz;
    window_display(&monitor, &hz);
    return hz;
}

uintptr_t window_monitor() {
    uintptr_t monitor;
    uint32_t hz;
    window_display(&monitor, &hz);
    return monitor;
}

} // namespace

LdPacing ld_pacing;

bool ld_choose_vsync(LdDisplayCheck* check, const LdVsyncInputs& in, uint32_t* interval) {
    if (!in.has_window || in.interval_chosen || in.configured == 0) return false;
    if (check->checked && check->monitor == in.monitor && in.now_ms - check->checked_ms < LD_DISPLAY_CHECK_MS)
        return false;
    check->checked = true, check->monitor = in.monitor, check->checked_ms = in.now_ms;
    uint32_t hz = in.test_hz > 0  ? static_cast<uint32_t>(in.test_hz)
                  : in.refresh_hz ? in.refresh_hz(in.monitor)
                                  : 0;
    if (hz == check->last_hz) return false;
    check->last_hz = hz;
    if (hz < LD_SLOW_DISPLAY_MIN_HZ || hz > LD_SLOW_DISPLAY_MAX_HZ || in.keep_slow_vsync) {
        *interval = in.vsync_held ? 0 : in.configured;
        std::printf("[pacing] display %u Hz: vsync on\n", hz);
    } else {
        *interval = 0;
        std::printf("[pacing] display %u Hz: slower than the game's 59.94 Hz -- presenting without vsync so "
                    "the game keeps its speed\n",
                    hz);
    }
    std::fflush(stdout);
    return true;
}

uint32_t ld_frame_limiter_ms(LdFrameLimiter* l, int64_t now, int64_t frequency, double rate,
                             uint32_t interval) {
    if (rate < 1.0 || interval == 0 || frequency <= 0) return 0;
    if (!l->started) l->started = true, l->origin = now, l->frequency = frequency;
    double period = interval * static_cast<double>(l->frequency) / rate;
    double elapsed = static_cast<double>(now - l->origin);
    double ahead = (std::floor(elapsed / period) + 1) * period - elapsed;
    double ms = std::trunc(ahead * 1000 / static_cast<double>(l->frequency) + 0.5);
    return ms > 0 ? static_cast<uint32_t>(ms) : 0;
}

uint32_t ld_latency_wait_ms(int64_t deadline, int64_t now, int64_t frequency) {
    if (deadline <= now || frequency <= 0) return LD_LATENCY_WAIT_MAX_MS;
    double ms = static_cast<double>(deadline - now) * 1000 / static_cast<double>(frequency) - 1;
    if (ms < 2) return 1;
    return ms > LD_LATENCY_WAIT_MAX_MS ? LD_LATENCY_WAIT_MAX_MS : static_cast<uint32_t>(ms);
}

void ld_learn_lead(const LdLeadClock& c, int64_t d) {
    if (d <= 0) return;
    int64_t floor_ticks = c.frequency / kHalfMsDivisor;
    auto clamp = [&](int64_t x) {
        return x < floor_ticks ? floor_ticks : std::min(x, c.period - c.frequency / kPeriodGuardDivisor);
    };
    if (d >= c.period) {
        *c.lead = clamp(d + c.margin);
        return;
    }
    PacingLeadStats& s = *c.stats;
    s.ring[s.samples % PACING_LEAD_SAMPLES] = d;
    s.samples++;
    if (d > *c.lead) *c.lead = clamp(d + c.margin);
    if (++s.since_adapt < kLeadPassEvery || s.samples < kLeadPassMinSamples) return;
    uint64_t n = std::min<uint64_t>(s.samples, PACING_LEAD_SAMPLES);
    int64_t sorted[PACING_LEAD_SAMPLES];
    std::copy(s.ring, s.ring + n, sorted);
    // Insertion sort: at most 240 samples, once every 30 frames.
    for (uint64_t i = 1; i < n; i++)
        for (uint64_t j = i; j > 0 && sorted[j - 1] > sorted[j]; j--)
            std::swap(sorted[j - 1], sorted[j]);
    int64_t candidate = clamp(sorted[99 * (n - 1) / 100] + c.margin);
    // The lead rises at once but falls by at most half a millisecond per pass.
    int64_t lowest = *c.lead - floor_ticks;
    *c.lead = candidate >= lowest ? candidate : lowest;
    s.since_adapt = 0;
}

bool ld_late_present(int64_t submit_ready, int64_t present_entry, int64_t target, int64_t margin,
                     int64_t period, uint32_t period_remainder, int64_t* deadline) {
    if (target == 0) return false;
    if (submit_ready <= target && present_entry <= target + margin) return false;
    int64_t next = present_entry + period + (period_remainder ? 1 : 0);
    if (*deadline < next) *deadline = next;
    return true;
}

void ld_pace_before_present(LiveDrawContext* c) {
    LdVsyncInputs in{};
    in.has_window = c->window != 0 && game_window.window;
    in.interval_chosen = c->present.interval_chosen;
    in.configured = c->present.configured;
    in.monitor = in.has_window ? window_monitor() : 0;
    in.now_ms = display_clock_ms();
    in.test_hz = c->present.test_hz;
    in.refresh_hz = monitor_refresh_hz;
    in.keep_slow_vsync = ld_pacing.keep_slow_vsync;
    in.vsync_held = slow_frames.vsync_switched != 0;
    ld_choose_vsync(&ld_pacing.display, in, &c->present.interval);
    uint32_t ms = ld_frame_limiter_ms(&ld_pacing.limiter, pacing_counter.now(), pacing_counter.frequency(),
                                      c->present.test_hz, c->present.interval);
    if (ms) host_hires_wait(static_cast<uint64_t>(ms) * 1000);
}

void ld_latency_wait(LiveDrawContext* c) {
    if (!c->present.waitable || !c->swap_chain) return;
    int64_t deadline = 0;
    {
        // The ticker changes the lock's state: read under the clock's lock, as it writes it.
        std::lock_guard<std::mutex> hold(pacing_clock.lock);
        if (pacing_clock.display_locked) return;
        deadline = pacing_clock.next_deadline;
    }
    int64_t start = pacing_counter.now();
    gpu_swapchain_latency_wait(c->swap_chain,
                               ld_latency_wait_ms(deadline, start, pacing_counter.frequency()));
    c->swapchain_wait_ticks += pacing_counter.now() - start;
}
