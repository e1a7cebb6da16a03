/*
 * Steers the emulated vblank ticks so that a frame, presented a measured lead after its tick, is
 * ready for a real display refresh. display_lock_second switches the lock on or off,
 * display_lock_step nudges each coming tick, and display_lock_sample learns the lead from the time
 * between tick and present. display_lock_frame_tick must run before the present, as it records the
 * tick and lead that the sample is judged by. Presents that finish later wait in the pending
 * fields until display_lock_async_present_sample finds them done.
 */
#include "display/display_lock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "display/ld_view.h"
#include "display/live_draw_state.h"
#include "display/pacing_clock.h"
#include "display/slow_frames.h"
#include "display/ticker.h"
#include "host/display_timing.h"
#include "src/core/process/boot.h"
#include "src/core/process/env.h"

DisplayLock display_lock;

namespace {

constexpr double kDefaultMarginMs = 1.5;
constexpr double kPeriodSlackMs = 0.2; // the lead stays this far inside a period
constexpr double kLeadFloorMs = 4;
constexpr double kLeadStepDownMs = 0.5; // most the lead falls per update
constexpr double kMaxCorrectionMs = 0.25;
// Both 59.94 and 60 Hz fit in this range; 50 and 75 Hz do not.
constexpr double kMinLockHz = 59.3, kMaxLockHz = 60.7;
// The period handed back while locked is never shorter than this rate's: a 60.5 Hz display still
// gets 1/60 s.
constexpr double kFastestTickHz = 60;
constexpr uint32_t kBadSamplesToUnlock = 3;
constexpr uint32_t kUnlocksToBlock = 3;
constexpr uint64_t kUnlockWindowMs = 30000, kRelockBlockMs = 60000, kReportEveryMs = 60000;
constexpr uint64_t kDefaultCadenceMs = 1000;
constexpr int32_t kLateRunToRaise = 2;
constexpr int32_t kUpdateEvery = 30, kMinSamplesForUpdate = 60;
constexpr double kPercentile = 0.99;
constexpr int64_t kMaxSampleSpan = 4; // periods after its tick a present still counts
constexpr uint32_t kUnlockPrintCap = 20;
constexpr double kUsPerSecond = 1e6, kMsPerSecond = 1000;

DisplayTimingSource timing_source = host_display_timing;
uint64_t cadence_ms = kDefaultCadenceMs;

// Lead, margin and samples are kept in counter ticks, not milliseconds: at 10 MHz, 1.5 ms is
// 15000.
double ms_ticks(const DisplayLock* d, double ms) {
    return ms * d->qpc_frequency / kMsPerSecond;
}

bool rate_lockable(double rate) {
    return rate > kMinLockHz && rate < kMaxLockHz;
}

// A bad per-vblank sample; the third in a row unlocks.
void bad_sample(DisplayLock* d, const char* reason) {
    // A good sample in display_lock_step sets the count back to zero.
    if (++d->bad_samples >= kBadSamplesToUnlock) display_lock_unlock(d, reason);
}

// The 99th percentile of the recent samples moves the lead: up at once, down by at most 0.5 ms.
void update_lead(DisplayLock* d, double m, double cap) {
    d->since_update = d->late_run = 0;
    d->late_run_max = 0;
    // sample_count keeps growing past the ring's size, so it is limited to the entries that exist.
    // Their order does not matter, as a copy gets sorted.
    int n = std::min(d->sample_count, DISPLAY_LOCK_SAMPLES);
    double sorted[DISPLAY_LOCK_SAMPLES];
    std::copy(d->samples, d->samples + n, sorted);
    std::sort(sorted, sorted + n);
    // With 60 samples the index is floor(59 * 0.99) = 58, the second largest, so one stray frame
    // does not set the lead.
    double p = sorted[static_cast<int>(std::floor((n - 1) * kPercentile))];
    // The cap is applied last and wins over the 4 ms floor.
    double c = std::min(cap, std::max(ms_ticks(d, kLeadFloorMs), p + m));
    // From a lead of 10 ms, a target of 8 gives 9.5 now, while a target of 9.8 is taken at once.
    double step = ms_ticks(d, kLeadStepDownMs);
    if (c > d->lead)
        d->lead = c;
    else
        d->lead = d->lead - c > step ? d->lead - step : c;
}

} // namespace

// The whole text must be a finite number of zero or more: "1.5ms" and "-1" give the fallback, "0"
// gives 0.
double display_parse_ms(const char* text, double fallback) {
    if (!text || !*text) return fallback;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(v) && v >= 0 ? v : fallback;
}

void display_lock_configure(DisplayLock* d, double frequency, const DisplayLockSettings& s) {
    *d = DisplayLock{};
    // On by default; a value starting with 0 turns it off, and so does any vblank rate given.
    d->enabled = (!s.lock || s.lock[0] != '0') && !s.vblank_hz;
    d->qpc_frequency = frequency;
    d->margin = ms_ticks(d, display_parse_ms(s.margin_ms, kDefaultMarginMs));
    double lead = display_parse_ms(s.lead_ms, 0);
    // Zero means no fixed lead, and display_lock_sample then adapts it.
    d->fixed_lead = lead > 0 ? ms_ticks(d, lead) : 0;
}

// Returns 1 and writes the outputs only when the source answers with both values nonzero;
// otherwise they are left untouched.
int32_t pacing_dwm_timing(int64_t* vblank_qpc, int64_t* refresh_period) {
    int64_t v = 0, p = 0;
    if (!timing_source(&v, &p) || v == 0 || p == 0) return 0;
    *vblank_qpc = v;
    *refresh_period = p;
    return 1;
}

// Following the display makes sense only when each present waits for one refresh of a display near
// 60 Hz, so a chosen interval, a test rate, tearing and exclusive fullscreen all rule it out.
int32_t pacing_display_lock_allowed() {
    const LiveDrawView& ld = ld_view;
    uint32_t hz = ld.refresh_hz();
    return ld.initialised() && ld.sync_interval() == 1 && !ld.interval_chosen() &&
                   ld.test_display_hz() <= 0 && hz >= 59 && hz <= 61 && !ld.allow_tearing() &&
                   !ld.exclusive_fullscreen()
               ? 1
               : 0;
}

void display_lock_set_timing_source(DisplayTimingSource source) {
    timing_source = source ? source : host_display_timing;
}
void display_lock_set_cadence_ms(uint64_t ms) {
    cadence_ms = ms ? ms : kDefaultCadenceMs;
}

void display_lock_second(DisplayLock* d) {
    uint64_t now = display_clock_ms();
    // display_lock_unlock also sets last_sample_ms, so a lock just lost is not retried before a
    // full cadence has passed.
    if (!d->enabled || now - d->last_sample_ms < cadence_ms) return;
    d->last_sample_ms = now;
    int64_t vblank = 0, period = 0;
    double rate = 0;
    bool want = false;
    if (pacing_dwm_timing(&vblank, &period)) {
        rate = period > 0 ? d->qpc_frequency / static_cast<double>(period) : 0;
        want = pacing_display_lock_allowed() && rate_lockable(rate) && now >= d->relock_not_before_ms;
    }
    // Only a change goes further. Without display timing `want` stays false, which ends an active
    // lock.
    if (want == (d->active != 0)) return;
    d->active = want;
    // A lead learned earlier is kept. The first one starts at nearly a full period, about 16.47 ms
    // at 60 Hz, and comes down as samples arrive.
    if (want && d->lead <= 0)
        d->lead =
            d->fixed_lead > 0 ? d->fixed_lead : static_cast<double>(period) - ms_ticks(d, kPeriodSlackMs);
    pacing_set_display_locked(d->active);
    std::printf(
        "[pacing] display lock %s (display %.3f Hz%s)\n", want ? "on" : "off", rate,
        want ? ": vblanks follow the display, frames are shown at the refresh after they are translated"
             : "");
    std::fflush(stdout);
}

double display_lock_step(DisplayLock* d, double next, double* period, double nominal_period) {
    if (d->active) {
        int64_t vblank = 0, p = 0;
        if (!pacing_dwm_timing(&vblank, &p) || p <= 0) {
            bad_sample(d, "no DWM clock");
        } else if (!rate_lockable(d->qpc_frequency / static_cast<double>(p))) {
            bad_sample(d, "display period out of range");
        } else {
            d->bad_samples = 0;
            d->dwm_vblank = vblank;
            d->dwm_period = p;
        }
    }
    // Tested again because a bad sample above may just have unlocked; the caller then gets the
    // nominal period back.
    if (!d->active) {
        *period = nominal_period;
        return next;
    }
    // After one or two bad samples the last good vblank and period are still used. Before the
    // first good one, both the tick and the period stay as passed.
    if (d->dwm_period != 0) {
        double dp = static_cast<double>(d->dwm_period);
        double y = next + d->lead;
        // Picks the refresh nearest to tick plus lead. In ms, with a vblank at 100, period 16.7,
        // next 120 and lead 10, y is 130, k is 2 and the error 3.4; the limit lets the tick move
        // by 0.25, to 120.25, and later ticks close the rest.
        double k = std::floor((y - static_cast<double>(d->dwm_vblank)) / dp + 0.5);
        double e = static_cast<double>(d->dwm_vblank) + k * dp - y;
        double limit = ms_ticks(d, kMaxCorrectionMs);
        next += std::clamp(e, -limit, limit);
        *period = std::max(dp, d->qpc_frequency / kFastestTickHz);
    }
    return next;
}

void display_lock_unlock(DisplayLock* d, const char* reason) {
    if (!d->active) return;
    d->active = 0;
    uint64_t now = display_clock_ms();
    d->last_sample_ms = now;
    // Unlocks at 0, 10 and 25 s fall within one 30 s window, so the third blocks relocking until
    // 85 s. One outside the window starts a new count.
    if (d->off_count != 0 && now - d->first_off_ms <= kUnlockWindowMs) {
        if (++d->off_count >= kUnlocksToBlock) {
            d->relock_not_before_ms = now + kRelockBlockMs;
            d->off_count = 0;
        }
    } else {
        d->first_off_ms = now;
        d->off_count = 1;
    }
    pacing_set_display_locked(0);
    if (d->unlock_prints < kUnlockPrintCap) {
        d->unlock_prints++;
        std::printf("[pacing] display lock off (%s, 3 samples in a row): the game's own 59.94 Hz clock\n",
                    reason);
        std::fflush(stdout);
    }
}

void display_lock_sample(DisplayLock* d, double present_qpc) {
    if (!d->active || d->tick_qpc <= 0 || d->dwm_period == 0) return;
    double dt = present_qpc - d->tick_qpc;
    // Used up here, so one tick yields at most one sample, even when the sample is rejected below.
    d->tick_qpc = 0;
    if (dt <= 0 || dt > static_cast<double>(kMaxSampleSpan * d->dwm_period)) return;
    d->frames++;
    d->samples[d->sample_count % DISPLAY_LOCK_SAMPLES] = dt;
    d->sample_count++;
    if (d->fixed_lead > 0) {
        d->lead = d->fixed_lead;
        return;
    }
    double m = d->margin;
    int32_t override_us = boot_display_margin_us();
    // The override can only widen the margin, never narrow it; a negative value means there is
    // none.
    if (override_us >= 0) m = std::max(m, override_us * d->qpc_frequency / kUsPerSecond);
    double cap = static_cast<double>(d->dwm_period) - ms_ticks(d, kPeriodSlackMs);
    // Compared with the lead in force at the tick, since the current one may have moved since
    // then.
    if (dt > d->tick_lead) {
        d->late_frames++;
        d->late_run_max = std::max(d->late_run_max, dt);
        // On-time frames do not clear late_run, so the two late ones need not be adjacent. With a
        // margin of 1.5 ms, late samples of 9 and 10 ms raise the lead to 11.5 ms at once, unless
        // the cap is lower.
        if (++d->late_run >= kLateRunToRaise) {
            d->lead = std::max(d->lead, std::min(d->late_run_max + m, cap));
            d->late_run = 0;
            d->late_run_max = 0;
        }
    }
    if (++d->since_update >= kUpdateEvery && d->sample_count >= kMinSamplesForUpdate) update_lead(d, m, cap);
    uint64_t now = display_clock_ms();
    if (now - d->last_report_ms >= kReportEveryMs) {
        std::printf(
            "[pacing] display lock: lead %.2f ms (tick -> present), %u of %u frames late for their vblank\n",
            d->lead * kMsPerSecond / d->qpc_frequency, d->late_frames, d->frames);
        std::fflush(stdout);
        d->late_frames = d->frames = 0;
        d->last_report_ms = now;
    }
}

void display_lock_init(int64_t frequency) {
    display_lock_configure(&display_lock, static_cast<double>(frequency),
                           {env_get("PS3_DISPLAY_LOCK"), env_get("PS3_VBLANK_HZ"),
                            env_get("PS3_DISPLAY_MARGIN_MS"), env_get("PS3_DISPLAY_LEAD_MS")});
}

double display_lock_vblank_step(double next, double* period, double nominal_period) {
    return display_lock_step(&display_lock, next, period, nominal_period);
}

void display_lock_second_sample() {
    display_lock_second(&display_lock);
}

void display_lock_frame_tick(int64_t now) {
    display_lock.tick_qpc = static_cast<double>(now);
    display_lock.tick_lead = display_lock.lead;
}

void display_lock_async_present_sample() {
    DisplayLock* d = &display_lock;
    if (d->pending_present == 0) return;
    int64_t last = 0, wait = 0;
    int32_t done = 0;
    ld_view.present_stats(&last, &done, &wait);
    // The difference is taken unsigned and read as signed, so the order holds when the sequence
    // wraps: done -2 against pending 2 gives -4, not finished yet.
    if (static_cast<int32_t>(static_cast<uint32_t>(done) - static_cast<uint32_t>(d->pending_present)) < 0)
        return;
    d->pending_present = 0;
    // A newer tick may have been recorded since the flip. It is put aside while the pending pair
    // is sampled, then restored for its own present.
    double tick = d->tick_qpc, lead = d->tick_lead;
    d->tick_qpc = d->pending_tick_qpc;
    d->tick_lead = d->pending_tick_lead;
    display_lock_sample(d, static_cast<double>(last));
    d->tick_qpc = tick;
    d->tick_lead = lead;
}

void pacing_present_pending_flip(TickerPendingFlip* c) {
    if (!*c->window_ok || !display_live_draw_active.load() ||
        !(*c->present_at_xlat || *c->mode == PACING_VARIABLE))
        return;
    // The held test comes first, so a flip that is not held stays pending and is not consumed
    // here.
    if (!ticker_ops.flip_held() || !ticker_ops.take_flip_pending()) return;
    int64_t t0 = pacing_counter.now();
    ld_view.flip(ticker_ops.current_display_buffer());
    pacing_present_sample(t0, pacing_counter.now());
    if (ticker_ops.note_presented) ticker_ops.note_presented();
    *c->last_request_count = ticker_ops.flip_request_count();
    DisplayLock* d = &display_lock;
    // Zero means there is no sequence number to wait for, so the present is timed right now.
    uint32_t s = ld_view.flip_sequence();
    if (s == 0) {
        display_lock_sample(d, static_cast<double>(pacing_counter.now()));
        return;
    }
    d->pending_present = 0;
    if (d->active && d->tick_qpc > 0 && d->dwm_period != 0) {
        d->pending_present = static_cast<int32_t>(s);
        d->pending_tick_qpc = d->tick_qpc;
        d->pending_tick_lead = d->tick_lead;
    }
    // The tick now belongs to the pending present; clearing it keeps another present from being
    // measured against it.
    d->tick_qpc = 0;
}
