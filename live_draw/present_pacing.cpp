/*
 * Decides when a frame is presented and with which sync interval, and feeds what it measured back
 * into the shared pacing clock. Before a present it may switch vsync by display rate, sleep for a
 * test rate, or wait for a variable-refresh target; afterwards it sets the frame's status, pushes
 * a missed deadline forward and checks the interval to the previous frame. The flip record copied
 * from the clock carries the epoch, and work for a record of an older epoch is skipped. The
 * clock's fields are touched under its lock, which is released before the waits.
 */
#include "live_draw/present_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "display/game_window.h"
#include "display/pacing_wait.h"
#include "display/slow_frames.h"
#include "display/window_host.h"
#include "host/sched.h"
#include "live_draw/context.h"
#include "live_draw/render_thread.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kLeadPassEvery = 30, kLeadPassMinSamples = 60;
// Divisors of ticks per second: at 10,000,000 ticks they give 5000 ticks (0.5 ms) and 2000 ticks
// (0.2 ms).
constexpr int64_t kHalfMsDivisor = 2000, kPeriodGuardDivisor = 5000;

// The monitor nearest the game window and its refresh rate; 0 for what cannot be read.
void window_display(uintptr_t* monitor, uint32_t* hz) {
    DisplayWindow* w = game_window.window;
    *monitor = 0, *hz = 0;
    if (w && display_window_ops.window_refresh) display_window_ops.window_refresh(w, monitor, hz);
}

// Reads the monitor the window is on at the time of the call, whatever the argument.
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

constexpr int64_t kNoTarget = 0;

// Unset, unparsable and negative values all give 0; larger ones are capped at PACING_MAX_SPIN_US.
uint32_t read_spin_us() {
    long v = 0;
    if (const char* e = env_get("PS3_VRR_SPIN_US")) v = std::strtol(e, nullptr, 10);
    return v <= 0 ? 0 : static_cast<uint32_t>(std::min<long>(v, PACING_MAX_SPIN_US));
}

} // namespace

LdPacing ld_pacing;
// Positional: the 1 is `present_result`, meaning no Present has run yet, so a field added to the
// struct shifts these values.
LdPresentTiming ld_present_timing = {{}, 0, 0, 0, 0, 0, 1, 0, 0, "no_present", 0, 0, 0, 0};

bool ld_choose_vsync(LdDisplayCheck* check, const LdVsyncInputs& in, uint32_t* interval) {
    if (!in.has_window || in.interval_chosen || in.configured == 0) return false;
    // The rate is asked for again after 5 seconds, or at once when the window has moved to another
    // monitor.
    if (check->checked && check->monitor == in.monitor && in.now_ms - check->checked_ms < LD_DISPLAY_CHECK_MS)
        return false;
    check->checked = true, check->monitor = in.monitor, check->checked_ms = in.now_ms;
    uint32_t hz = in.test_hz > 0  ? static_cast<uint32_t>(in.test_hz)
                  : in.refresh_hz ? in.refresh_hz(in.monitor)
                                  : 0;
    // Only a changed rate rewrites the interval. As `last_hz` starts at 0, a rate that cannot be
    // read on the first check leaves the interval alone.
    if (hz == check->last_hz) return false;
    check->last_hz = hz;
    // At 60 Hz the configured interval returns, or 0 while the display lock holds vsync off; at 50
    // Hz the interval becomes 0 unless slow vsync is to be kept.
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
    // The first call fixes the origin and tick rate that later calls measure from.
    if (!l->started) l->started = true, l->origin = now, l->frequency = frequency;
    double period = interval * static_cast<double>(l->frequency) / rate;
    double elapsed = static_cast<double>(now - l->origin);
    // The next multiple strictly ahead. At 50 Hz, interval 1 and 10,000,000 ticks per second the
    // period is 200,000; 450,000 ticks after the origin the next multiple is 600,000, so the wait
    // is 15 ms. Exactly on a multiple it is a full period.
    double ahead = (std::floor(elapsed / period) + 1) * period - elapsed;
    double ms = std::trunc(ahead * 1000 / static_cast<double>(l->frequency) + 0.5);
    return ms > 0 ? static_cast<uint32_t>(ms) : 0;
}

uint32_t ld_latency_wait_ms(int64_t deadline, int64_t now, int64_t frequency) {
    if (deadline <= now || frequency <= 0) return LD_LATENCY_WAIT_MAX_MS;
    // A deadline 100,000 ticks ahead at 10,000,000 per second is 10 ms away and gives 9; one 2.5
    // ms away gives 1.
    double ms = static_cast<double>(deadline - now) * 1000 / static_cast<double>(frequency) - 1;
    if (ms < 2) return 1;
    return ms > LD_LATENCY_WAIT_MAX_MS ? LD_LATENCY_WAIT_MAX_MS : static_cast<uint32_t>(ms);
}

void ld_learn_lead(const LdLeadClock& c, int64_t d) {
    if (d <= 0) return;
    int64_t floor_ticks = c.frequency / kHalfMsDivisor;
    // Keeps the lead between half a millisecond and the period less 0.2 ms.
    auto clamp = [&](int64_t x) {
        return x < floor_ticks ? floor_ticks : std::min(x, c.period - c.frequency / kPeriodGuardDivisor);
    };
    // A frame that took a whole period or more raises the lead straight away but stays out of the
    // samples, so it does not weigh on later passes.
    if (d >= c.period) {
        *c.lead = clamp(d + c.margin);
        return;
    }
    PacingLeadStats& s = *c.stats;
    s.ring[s.samples % PACING_LEAD_SAMPLES] = d;
    s.samples++;
    if (d > *c.lead) *c.lead = clamp(d + c.margin);
    // A pass needs 30 new samples and 60 in total, so from a fresh start the first comes at sample
    // 60 and the next at 90.
    if (++s.since_adapt < kLeadPassEvery || s.samples < kLeadPassMinSamples) return;
    uint64_t n = std::min<uint64_t>(s.samples, PACING_LEAD_SAMPLES);
    int64_t sorted[PACING_LEAD_SAMPLES];
    std::copy(s.ring, s.ring + n, sorted);
    // Insertion sort: at most 240 samples, once every 30 frames.
    for (uint64_t i = 1; i < n; i++)
        for (uint64_t j = i; j > 0 && sorted[j - 1] > sorted[j]; j--)
            std::swap(sorted[j - 1], sorted[j]);
    // The 99th percentile: index 58 of 60 samples, or 236 of 240, so the few slowest frames do not
    // hold the lead up.
    int64_t candidate = clamp(sorted[99 * (n - 1) / 100] + c.margin);
    // The lead rises at once but falls by at most half a millisecond per pass.
    int64_t lowest = *c.lead - floor_ticks;
    *c.lead = candidate >= lowest ? candidate : lowest;
    s.since_adapt = 0;
}

// Late means the work was ready after the target, or the present call began more than `margin`
// after it. The deadline only moves forward, and a period with a remainder is rounded up by one
// tick.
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
    // Must come before the limiter, which uses the interval this may have just changed.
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
    // Done after the lock is released, since it can block for up to 20 ms and the ticker needs
    // that lock.
    gpu_swapchain_latency_wait(c->swap_chain,
                               ld_latency_wait_ms(deadline, start, pacing_counter.frequency()));
    c->swapchain_wait_ticks += pacing_counter.now() - start;
}

PacingFrameRecord ld_flip_record(uint64_t flip_sequence, int64_t now) {
    std::lock_guard<std::mutex> hold(pacing_clock.lock);
    PacingClock& k = pacing_clock;
    // A frequency of 0 marks a clock that has not been started.
    if (k.qpc_frequency == 0) pacing_clock_reset(now);
    // With a current `flip_id` of 7, flip 8 takes the current record and flip 7 the previous one.
    PacingFrameRecord r = k.current.flip_id < flip_sequence ? k.current : k.previous;
    if (r.epoch == 0) r.epoch = k.epoch, r.mode = k.mode;
    r.flip_sequence = flip_sequence;
    if (r.mode == PACING_VARIABLE && r.deadline != kNoTarget) k.flip_in_flight = 1, k.in_flight_since = now;
    return r;
}

// Leaves the `previous_` fields alone, because ld_pace_after_present compares this frame with
// them.
void ld_timing_begin(LdPresentTiming* t, const PacingFrameRecord* record) {
    t->record = record ? *record : PacingFrameRecord{};
    t->submit_ready = t->present_entry = t->present_return = 0;
    t->target_wait = t->timer_wake_error = 0;
    t->timer_fallback = 0;
    t->present_result = 1;
    t->interval_valid = 0;
    t->status = "no_present";
}

void ld_vrr_learn(PacingClock& k, const LdPresentTiming& t) {
    const PacingFrameRecord& r = t.record;
    if (r.epoch_bumps != k.epoch_bumps.load() || k.budget != 0 || r.epoch != k.epoch ||
        r.vblanks_since_flip != 0)
        return;
    // Without a release time the difference would be the whole counter value and would push the
    // lead to its upper limit.
    if (r.flip_qpc == 0) return;
    ld_learn_lead({&k.lead, &k.stats, k.period, k.gap_0_2ms, k.qpc_frequency}, t.submit_ready - r.flip_qpc);
}

uint32_t ld_vrr_spin_us() {
    static const uint32_t spin = read_spin_us();
    // The setting is read once, but power saving is asked on each call and so takes effect while
    // running.
    return sched_power_saving() ? 0 : spin;
}

void ld_vrr_present_wait(LdPresentTiming* t, uint32_t spin_us) {
    const PacingFrameRecord& r = t->record;
    if (r.mode != PACING_VARIABLE || r.deadline == kNoTarget || r.epoch != pacing_clock.epoch_word.load())
        return;
    int64_t frequency = 0;
    {
        std::lock_guard<std::mutex> hold(pacing_clock.lock);
        ld_vrr_learn(pacing_clock, *t);
        frequency = pacing_clock.qpc_frequency;
    }
    PacingWaitResult w{};
    // Runs without the clock's lock, so others can start a new epoch meanwhile and end the wait.
    pacing_wait_until(&w, r.deadline, frequency, nullptr, &pacing_clock.epoch_word,
                      static_cast<int32_t>(r.epoch), spin_us, 0);
    t->timer_wake_error = w.overshoot;
    t->target_wait = w.waited;
    t->timer_fallback |= w.coarse;
}

void ld_pace_after_present(LdPresentTiming* t, uint32_t result, bool occluded) {
    const PacingFrameRecord& r = t->record;
    t->present_result = result;
    {
        std::lock_guard<std::mutex> hold(pacing_clock.lock);
        PacingClock& k = pacing_clock;
        t->status = result != 0          ? "device_error"
                    : occluded           ? "occluded"
                    : r.epoch == k.epoch ? "ok"
                                         : "resize";
        // A deadline from an older epoch belongs to another schedule and must not move this one.
        // This also has to precede the reset below, which starts a new epoch.
        if (r.epoch == k.epoch && r.deadline != kNoTarget)
            ld_late_present(t->submit_ready, t->present_entry, r.deadline, k.gap_0_2ms, k.period,
                            k.period_remainder, &k.next_deadline);
        k.flip_in_flight = 0;
        // What the clock's vblanks meant no longer matches what was shown: a new epoch.
        if (result != 0 || occluded) pacing_clock_reset(t->present_return);
    }
    // The second letter matters: "occluded" also begins with an o.
    bool ok = t->status[0] == 'o' && t->status[1] == 'k';
    // Needs two good frames in a row, in one epoch and with consecutive flips such as 41 and 42.
    // `previous_ok_entry` is 0 after a frame that was not ok, so the frame following a failure has
    // no valid interval either.
    t->interval_valid = ok && t->previous_ok_entry > 0 && r.epoch == t->previous_generation &&
                        r.flip_sequence == t->previous_flip_sequence + 1;
    t->previous_ok_entry = ok ? t->present_entry : 0;
    t->previous_return = t->present_return;
    t->previous_generation = r.epoch;
    t->previous_flip_sequence = r.flip_sequence;
}

bool ld_variable_refresh_ready() {
    const LiveDrawContext& c = ld_ctx;
    if (!c.ready.load(std::memory_order_acquire) || ld_overlap_mode() == 0 || c.fullscreen.state)
        return false;
    if (c.present.interval != 0 || !c.present.tearing_flag) return false;
    DisplayWindow* w = game_window.window;
    uint32_t cw = 0, ch = 0;
    // A client area of zero width or height, as a minimised window has, counts as not ready. A
    // missing `client_size` also refuses, while a missing `focused` below is passed over.
    if (!w || !display_window_ops.client_size || !display_window_ops.client_size(w, &cw, &ch) || !cw || !ch)
        return false;
    if (display_window_ops.focused && !display_window_ops.focused()) return false;
    // The display lock is read under the clock's lock by the pacing mode's own check.
    return true;
}

uintptr_t ld_window_monitor() {
    return game_window.window ? window_monitor() : 0;
}
