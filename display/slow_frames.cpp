/*
 * Times each presented frame and, once per period, prints one line to stderr saying how many were
 * slow, why, and what limits the speed. Vblank and flip calls leave their times in a shared
 * record; the sample taken at each present turns them, with the growth of several running totals,
 * into milliseconds, gives each slow frame one cause and asks whether a report is due. The report
 * takes medians and averages, adds a verdict when enough frames were slow, then clears the
 * counters and takes new snapshots. The record must be configured and a vblank period known before
 * samples count; until then they are dropped.
 */
#include "display/slow_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "display/display_lock.h"
#include "display/gpu_timing.h"
#include "display/ld_view.h"
#include "display/pacing_clock.h"
#include "display/pacing_slots.h"
#include "display/text_append.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

// The one record behind the public calls at the end. The functions that take a pointer work on
// whichever record they are given.
SlowFrameRecord slow_frames;

namespace {

constexpr double kBusyPeriodS = 30, kQuietPeriodS = 300;
// Applied to the display's vblank period: at 16.7 ms a frame is slow once it took more than about
// 20.8 ms.
constexpr double kSlowFactor = 1.25;
constexpr double kPauseMs = 1000; // an interval this long is a pause, never a slow frame
constexpr double kGpuShare = 0.3;
constexpr double kPresentSlowMs = 4, kVblankLateMs = 2;
constexpr double kBusyBound = 0.85, kBusyHalf = 0.5;
// The running busy share is renewed at most every 100 ms as 0.7 of the old value plus 0.3 of the
// new. From zero with the GPU fully busy it goes 0.3, 0.51, 0.66, 0.76, 0.83, 0.88, so it takes
// six renewals to reach the 0.85 bound.
constexpr double kBusyEveryMs = 100, kBusyKeep = 0.7, kBusyTake = 0.3, kBusyMax = 1.5;
constexpr uint32_t kMinSlowForVerdict = 10;
constexpr double kQueueWaitMs = 2, kWaitBoundMs = 4;
constexpr uint64_t kMinListsForMedian = 7;
constexpr uint32_t kFastDisplayHz = 62;
constexpr double kDividerSlack = 0.04;
constexpr double kFasterThanHz = 60.05;
constexpr double kSlowMsPerSecond = 1000, k100nsPerMs = 10000;
constexpr uint32_t kPowerText = 256, kLoadText = 96, kClockText = 96;

// Seconds between reports, variable so that slowframe_set_periods can change them while the
// constants stay as the defaults.
double busy_period_s = kBusyPeriodS, quiet_period_s = kQuietPeriodS;

// The record keeps a plain pointer to one of these as the worst frame's cause, so they must
// outlive every report; static arrays do.
const char kCauseGpu[] = "GPU", kCausePresent[] = "present", kCauseVblankLate[] = "CPU, vblank thread late",
           kCauseGame[] = "CPU, game", kCauseTranslation[] = "CPU, render translation";

struct Medians {
    double game, translation, gpu_wait, present;
};

// Works on a copy because nth_element reorders its input and the samples must stay in frame order.
// m must be from 1 to SLOW_FRAME_SAMPLES. For an even m it takes the upper of the two middle
// values: with 4 samples, the third smallest.
double median(const float* values, uint32_t m) {
    float sorted[SLOW_FRAME_SAMPLES];
    std::copy(values, values + m, sorted);
    std::nth_element(sorted, sorted + m / 2, sorted + m);
    return sorted[m / 2];
}

// Reads the queue totals alone, as the starting point to subtract at the next report; the median
// is of no use there.
SlowFrameQueueSnap queue_now() {
    SlowFrameQueueSnap q{};
    double unused_median = 0;
    pacing_gpu_queue_stats(&q.held_ms, &q.lists, &q.held_1ms, &q.held_after_refresh, &unused_median);
    return q;
}

// Keeps the running totals as they stand now, so that the report can subtract them and get this
// period's share. v is the GPU's total busy time in ms, negative when it is not known.
void snapshot_period(SlowFrameRecord* r, double v) {
    sched_wait_totals(r->wait_snap);
    r->main_cpu_known = sched_main_thread_cpu_time(&r->main_cpu_snap);
    r->gpu_busy_snap = v;
}

// Used for the first sample only; later periods are begun by the end of report. Vblanks counted
// before this moment are dropped, since the measured time starts at t1.
void start_period(SlowFrameRecord* r, double t1, double v) {
    r->start = t1;
    r->vblanks = 0;
    snapshot_period(r, v);
    r->queue_snap = queue_now();
    r->game_sum = 0;
    r->game_count = 0;
}

// The cause of a slow frame, in the order that decides it.
const char* slow_cause(SlowFrameRecord* r, double interval, double game, double translation, double gpu_wait,
                       double present, double w) {
    // Milliseconds per counter tick; the caller has already checked that the frequency is above
    // zero.
    double ms = kSlowMsPerSecond / r->qpc_frequency;
    // Each return counts the frame and yields its name through the comma operator, so a slow frame
    // lands in exactly one of the main causes. In a 20 ms interval, 6 ms of GPU wait is enough.
    if (gpu_wait >= kGpuShare * interval) return r->gpu++, kCauseGpu;
    // w is how much the first scheduler wait total grew since the last sample. It can lift a frame
    // over the GPU share when the direct wait alone is too short: 4 ms plus 3 ms passes in a 20 ms
    // interval.
    if (gpu_wait + w >= kGpuShare * interval) return r->gpu++, r->gpu_by_wait++, kCauseGpu;
    if (present >= kPresentSlowMs) {
        // A long present is blamed on the GPU when the running busy share is high, because a full
        // GPU makes the present wait as well.
        if (r->busy_avg >= kBusyBound) return r->gpu++, r->gpu_by_busy++, kCauseGpu;
        return r->present++, kCausePresent;
    }
    // flip_late is kept in counter ticks, unlike the other figures here, hence the conversion.
    if (r->flip_late * ms > kVblankLateMs) return r->cpu_vblank_late++, kCauseVblankLate;
    if (translation <= game) return r->cpu_game++, kCauseGame;
    return r->cpu_translation++, kCauseTranslation;
}

// With fewer than 10 slow or late frames the long quiet period applies. From 10 on, the short one
// applies if they make up at least 1 % of the frames: 12 of 1200 report after 30 s by default, 12
// of 1800 wait for 300 s.
bool report_due(const SlowFrameRecord* r, double t1) {
    uint32_t n = r->slow + r->late_catches;
    double e = (t1 - r->start) / r->qpc_frequency;
    if (n < kMinSlowForVerdict) return e >= quiet_period_s;
    return 100.0 * n >= r->frames ? e >= busy_period_s : e >= quiet_period_s;
}

// The binding tier in one of the verdicts' two wordings: tier 1 as an old card, others by number.
struct TierWords {
    const char* old_card;
    const char* numbered;
};
// The numbered wording is a format with one %u for the tier, while the old-card wording is plain
// text; both entries must keep to that, as tier_text passes the tier to the second alone.
constexpr TierWords kTierInParentheses = {" (an old graphics card: resource binding tier 1)",
                                          " (resource binding tier %u)"};
constexpr TierWords kTierAfterComma = {", an old graphics card (resource binding tier 1)",
                                       ", resource binding tier %u"};

// Tier 0 gives an empty text, so the callers can append the result without asking whether the tier
// is known.
std::string tier_text(uint32_t tier, const TierWords& words = kTierInParentheses) {
    std::string t;
    if (tier == 1)
        t = words.old_card;
    else if (tier >= 2)
        text_appendf(&t, words.numbered, tier);
    return t;
}

std::string divider_text(uint32_t rate, double fps) {
    std::string t;
    if (rate < kFastDisplayHz || fps <= 1) return t;
    // Rounds to the nearest whole divider, then checks that it really fits within 4 %. At 144 Hz,
    // 48 fps gives 3 and 144 / 3 = 48 matches; 60 fps gives 2, but 72 is too far off and nothing
    // is said.
    double d = std::floor(rate / fps + 0.5);
    if (d >= 2 && std::fabs(rate / d - fps) <= kDividerSlack * fps)
        text_appendf(&t, " (%.1f fps = the %u Hz display's refresh rate / %d)", fps, rate,
                     static_cast<int>(d));
    return t;
}

// What the period's figures say, or nothing while too few frames were slow.
struct VerdictInput {
    uint32_t n, frames;
    double busy, gpu_ms, game, translation_only, gpu_wait, queue_median, fps;
    bool gpu_time;
};

// The first matching branch wins, so their order matters: GPU limits first, then the mixed cases,
// then the processor. It is not a pure text function, since the branch for held frames may also
// switch vsync off.
std::string verdict(SlowFrameRecord* r, const VerdictInput& v) {
    std::string out;
    // Needs at least 10 slow or late frames and at least a tenth of all: 150 of 1800 stay without
    // a verdict, 180 get one.
    if (v.n < kMinSlowForVerdict || 10.0 * v.n < v.frames) return out;
    double scale = ld_view.internal_res_scale();
    bool integrated = sched_integrated_gpu();
    uint32_t tier = 0, in_flight = 0;
    ld_view.adapter_info(&tier, &in_flight);
    std::string tiers = tier_text(tier);
    double b = v.busy, w = v.gpu_wait, x = v.translation_only, g = v.game;
    if (b >= kBusyBound && (scale > 1.01 || integrated)) {
        // The advice to lower the resolution fits when the scale is above native or the graphics
        // are integrated. The next two branches are thus for separate cards, at about native scale
        // and below it.
        text_appendf(
            &out,
            " | GPU-bound: the graphics need %.1f ms a frame%s -- a lower Internal resolution is what helps",
            v.gpu_ms, integrated ? " (integrated graphics)" : "");
    } else if (b >= kBusyBound && scale > 0.99) {
        text_appendf(&out,
                     " | GPU-bound: the graphics card needs %.1f ms a frame at %s -- Internal resolution "
                     "Lowest may help "
                     "a little; the card itself is the limit%s",
                     v.gpu_ms, ld_view.internal_res_label(), tiers.c_str());
    } else if (b >= kBusyBound) {
        text_appendf(&out,
                     " | GPU-bound: the graphics card needs %.1f ms a frame at %s -- the card itself is the "
                     "limit%s, a "
                     "lower Internal resolution saves little",
                     v.gpu_ms, ld_view.internal_res_label(), tiers.c_str());
    } else if (integrated && b >= kBusyHalf) {
        // Reached with a busy share from 0.5 up to 0.85, where the GPU is not the limit by itself.
        text_appendf(&out,
                     " | integrated graphics busy %.0f %% of the time: they share the processor's power and "
                     "memory, so "
                     "a lower Internal resolution also speeds up the game's own work",
                     100 * b);
    } else if (b >= kBusyHalf && w >= kWaitBoundMs) {
        // The GPU is half busy or more and the frame still waits 4 ms or longer for it: the two
        // sides work one after the other instead of overlapping.
        text_appendf(
            &out,
            " | CPU and GPU in turn: the game needs %.1f ms a frame and the render translation %.1f, then "
            "the "
            "frame waits %.1f ms for the graphics card%s, busy %.0f %% of the time with %d frame%s in flight",
            g, x, w, tiers.c_str(), 100 * b, static_cast<int>(in_flight), in_flight == 1 ? "" : "s");
    } else if (b < kBusyHalf && !integrated && v.gpu_time && w >= x && w >= kWaitBoundMs && w >= g) {
        // The frame waits at least as long for the GPU as the game or the translation takes, yet
        // the GPU is idle more than half the time. An unknown busy share of -1 would also pass the
        // test below 0.5, which is why gpu_time is asked too.
        std::string start;
        if (v.queue_median != -1)
            text_appendf(&start, "; it starts a frame %.1f ms after it gets it", v.queue_median);
        // This call may change the presentation itself: 1 means vsync was switched off just now, 2
        // that it was off from an earlier verdict, 0 that nothing changed.
        int32_t sw = pacing_hold_vsync_check(r);
        const char* vsync = sw == 1   ? "; vsync is off from now on (no tearing)"
                            : sw == 2 ? " (vsync already off)"
                                      : "";
        text_appendf(
            &out,
            " | GPU held: the frame waits %.1f ms for the graphics card, which works %.1f ms of it (busy "
            "%.0f "
            "%% of the time)%s%s%s -- the graphics driver or the display holds the frames back, not the "
            "processor; a lower Internal resolution does not help%s",
            w, v.gpu_ms, 100 * b, tier_text(tier, kTierAfterComma).c_str(), start.c_str(),
            divider_text(ld_view.refresh_hz(), v.fps).c_str(), vsync);
    } else if (r->vblank_period * kSlowMsPerSecond / r->qpc_frequency > 2 * x &&
               r->cpu_translation > r->gpu + r->cpu_game) {
        // The median translation is under half a vblank period, yet more slow frames were put down
        // to translation than to GPU and game together. The cost therefore comes in spikes: at
        // 16.7 ms a period, a median below about 8.3 ms.
        text_appendf(
            &out,
            " | translation hitches: %u slow frames waited for the render translation (median %.1f ms) -- "
            "pipelines (cached for the next start) and textures made at first sight",
            r->cpu_translation, x);
    } else {
        // Also the fallback when the GPU's busy time is not known; the -1 is then printed as 0 and
        // not as -100 %.
        text_appendf(&out,
                     " | CPU-bound: the game needs %.1f ms a frame and the render translation %.1f%s; the "
                     "graphics card "
                     "is busy %.0f %% of the time%s -- a lower Internal resolution does not help",
                     g, x, sched_two_core_mode() ? " (2 processor cores: 2-core mode)" : "",
                     v.gpu_time ? 100 * b : 0.0, tiers.c_str());
    }
    return out;
}

void report(SlowFrameRecord* r, double t1) {
    double ms = kSlowMsPerSecond / r->qpc_frequency;
    uint32_t n_frames = r->frames ? r->frames : 1;
    // The sample arrays hold the first SLOW_FRAME_SAMPLES frames of the period, so in a long one
    // the medians describe its beginning, while the counters and averages cover all of it.
    uint32_t m = std::min<uint32_t>(n_frames, SLOW_FRAME_SAMPLES);
    double e = (t1 - r->start) / r->qpc_frequency;
    char power[kPowerText] = "", load[kLoadText] = "", clock[kClockText] = "";
    int32_t held_back = 0;
    sched_power_text(power, sizeof power, &held_back);
    if (!power[0]) std::snprintf(power, sizeof power, "power state unknown");
    sched_cpu_load_text(load, sizeof load);
    sched_clock_text(clock, sizeof clock);

    uint64_t waits[3];
    sched_wait_totals(waits);
    std::string game_part;
    double game_avg = r->game_count ? r->game_sum / r->game_count : 0;
    if (r->game_count > 0 && game_avg > 0) {
        // Wait totals are in counter ticks; their growth over the period, divided by the frames,
        // is ms a frame. What is left of the game's average counts as running time, held at zero
        // because waits outside the game part can exceed it.
        double rr = static_cast<double>(waits[0] - r->wait_snap[0]) * ms / n_frames;
        double oo = static_cast<double>(waits[1] - r->wait_snap[1]) * ms / n_frames;
        text_appendf(
            &game_part,
            "; game part %.1f ms on average: main thread running %.1f, waiting for the renderer %.1f, for "
            "other game threads %.1f",
            game_avg, std::max(game_avg - rr - oo, 0.0), rr, oo);
        // The processor time is in units of 100 ns and can be compared only if it was also
        // readable when the period began.
        uint64_t cpu = 0;
        if (r->main_cpu_known && sched_main_thread_cpu_time(&cpu))
            text_appendf(&game_part, " (its processor time %.1f ms a frame)",
                         static_cast<double>(cpu - r->main_cpu_snap) / k100nsPerMs / n_frames);
    }

    double v = pacing_gpu_busy_ms();
    double b = -1, gf = 0;
    std::string busy_text;
    if (v >= 0 && e > 0 && r->gpu_busy_snap >= 0) {
        // Busy ms over elapsed ms: 24000 ms in a 30 s period is 0.8, and over 1800 frames 13.3 ms
        // each. A total that went backwards gives a negative share, which is turned back into the
        // -1 for not known.
        b = (v - r->gpu_busy_snap) / (e * kSlowMsPerSecond);
        if (b >= 0) {
            gf = (v - r->gpu_busy_snap) / n_frames;
            text_appendf(&busy_text, "; GPU busy %.1f ms a frame (%.0f %% of the time%s)", gf, 100 * b,
                         sched_integrated_gpu() ? ", integrated graphics" : "");
        } else {
            b = -1;
        }
    }

    Medians med = {median(r->game, m), median(r->translation, m), median(r->gpu_wait, m),
                   median(r->present_ms, m)};
    // The translation time includes the wait for the GPU, so that is taken out to leave the
    // translation's own work. The two medians may come from different frames, hence the floor at
    // zero.
    double x = std::max(med.translation - med.gpu_wait, 0.0);
    // The average is preferred because it leaves out pauses of a second or more; the median stands
    // in when no frame had a usable game time.
    double g = r->game_count > 0 && game_avg > 0 ? game_avg : med.game;

    SlowFrameQueueSnap q = {};
    double q_median = -1;
    pacing_gpu_queue_stats(&q.held_ms, &q.lists, &q.held_1ms, &q.held_after_refresh, &q_median);
    std::string queue_text;
    uint64_t lists = q.lists - r->queue_snap.lists;
    // A median over 7 lists or fewer says too little; -1 makes the verdict leave that sentence
    // out.
    if (lists <= kMinListsForMedian) q_median = -1;
    if (lists != 0 && med.gpu_wait >= kQueueWaitMs)
        text_appendf(
            &queue_text,
            "; GPU queue: %.1f ms a frame held before the GPU started it (median %.1f ms a list), %llu of "
            "%llu "
            "lists held 1 ms or more, %llu of them until just after a display refresh",
            (q.held_ms - r->queue_snap.held_ms) / n_frames, q_median,
            static_cast<unsigned long long>(q.held_1ms - r->queue_snap.held_1ms),
            static_cast<unsigned long long>(lists),
            static_cast<unsigned long long>(q.held_after_refresh - r->queue_snap.held_after_refresh));
    // Taken over here because snapshot_period does not cover the queue totals; without this the
    // next report would count these lists again.
    r->queue_snap = q;

    VerdictInput vi = {r->slow + r->late_catches, n_frames, b, gf, g, x, med.gpu_wait, q_median,
                       e > 0 ? n_frames / e : 0,  b >= 0};
    // Must run before the counters are cleared below, since it reads them from the record.
    std::string said = verdict(r, vi);
    double vblank_hz = e > 0 ? r->vblanks / e : 0;
    uint32_t cpu = r->cpu_game + r->cpu_translation + r->cpu_vblank_late;
    std::fprintf(
        stderr,
        "[slow-frames] last %.0f s: %u frames, %u slow (over %.1f ms): CPU %u (game %u, render translation "
        "%u, "
        "vblank thread late %u), GPU %u, present %u; %u late for their vblank, shown when translated; median "
        "per frame: game %.1f ms, translation %.1f, GPU wait %.1f, present %.1f%s%s%s; worst %.1f ms (%s); "
        "vblank clock %.2f Hz%s%s%s%s%s | %s%s\n",
        e, r->frames, r->slow, kSlowFactor * r->vblank_period * ms, cpu, r->cpu_game, r->cpu_translation,
        r->cpu_vblank_late, r->gpu, r->present, r->late_catches, med.game, med.translation, med.gpu_wait,
        med.present, game_part.c_str(), busy_text.c_str(), queue_text.c_str(), r->worst_ms,
        r->worst_cause ? r->worst_cause : "-", vblank_hz,
        vblank_hz > kFasterThanHz ? " (FASTER than 60)" : "", load[0] ? "; " : "", load, clock[0] ? "; " : "",
        clock, power, said.c_str());
    std::fflush(stderr);

    // The next period starts at the very time this one ended, so no time is lost between them. The
    // busy average, the previous totals and the vsync switch are left alone because they span
    // periods.
    r->start = t1;
    r->vblanks = 0;
    r->frames = r->slow = r->cpu_game = r->cpu_translation = r->cpu_vblank_late = r->gpu = r->present = 0;
    r->gpu_by_wait = r->gpu_by_busy = 0;
    r->late_catches = 0;
    r->worst_ms = 0;
    r->worst_cause = nullptr;
    r->game_sum = 0;
    r->game_count = 0;
    snapshot_period(r, v);
}

} // namespace

// Clears the whole record, including the vblank period and the one-time vsync switch. Both
// settings are on unless their text begins with 0: null, empty and \"1\" all leave them on.
void slowframe_configure(SlowFrameRecord* r, double frequency, const SlowFrameSettings& s) {
    *r = SlowFrameRecord{};
    r->enabled = !s.slow_frames || s.slow_frames[0] != '0';
    r->hold_vsync = !s.hold_vsync || s.hold_vsync[0] != '0';
    r->qpc_frequency = frequency;
}

// Zero or a negative number puts that period back to its default.
void slowframe_set_periods(double busy_s, double quiet_s) {
    busy_period_s = busy_s > 0 ? busy_s : kBusyPeriodS;
    quiet_period_s = quiet_s > 0 ? quiet_s : kQuietPeriodS;
}

// Switches vsync off at most once per configured record. It leaves it alone when the setting is
// off, an interval was chosen, the display lock is active, the interval is not 1 or the display
// runs below 62 Hz, which excludes 60 Hz displays.
int32_t pacing_hold_vsync_check(SlowFrameRecord* r) {
    if (r->vsync_switched) return 2;
    if (!r->hold_vsync || ld_view.interval_chosen()) return 0;
    uint32_t rate = ld_view.refresh_hz();
    if (display_lock.active || ld_view.sync_interval() != 1 || rate < kFastDisplayHz) return 0;
    ld_view.set_sync_interval(0);
    r->vsync_switched = 1;
    std::printf("[pacing] display %u Hz: frames were held before the graphics card started them -- "
                "presenting without "
                "vsync from now on (no tearing: the newest frame is shown at the next refresh; "
                "RSX_HOLD_VSYNC=0 keeps "
                "vsync)\n",
                rate);
    std::fflush(stdout);
    return 1;
}

// t0 and t1 are the counter times around the present call. Everything else is a running total, so
// each figure is the growth since the sample before.
void slowframe_sample(SlowFrameRecord* r, double t0, double t1) {
    if (!r->enabled || r->vblank_period <= 0 || r->qpc_frequency <= 0) return;
    double ms = kSlowMsPerSecond / r->qpc_frequency;
    int64_t last = 0, present_wait = 0, gpu_wait_total = 0, second = 0;
    int32_t done = 0;
    ld_view.present_stats(&last, &done, &present_wait);
    ld_view.gpu_wait_totals(&gpu_wait_total, &second);
    uint64_t waits[3];
    sched_wait_totals(waits);
    // The first sample takes the totals as its own predecessors; otherwise all the waiting since
    // the start would fall on one frame.
    if (!r->sampled) {
        r->prev_gpu_wait = gpu_wait_total;
        r->prev_present_wait = present_wait;
        r->prev_wait0 = waits[0];
        r->sampled = true;
    }
    double g16 = static_cast<double>(pacing_slot_read(PACING_GUEST_FLIP));
    // A present made after the vblank that ticked its flip (the default renderer) measures the game
    // from the tick before, where the game's frame began.
    double since = g16 > r->flip_tick ? r->flip_tick : r->prev_flip_tick;
    double game = since > 0 && g16 > since ? (g16 - since) * ms : 0;
    // From the guest's flip to the start of the present. A flip time that is missing or not before
    // t0 gives zero.
    double translation = g16 > 0 && g16 < t0 ? (t0 - g16) * ms : 0;
    double gpu_wait = static_cast<double>(gpu_wait_total - r->prev_gpu_wait) * ms;
    double present = (t1 - t0) * ms + static_cast<double>(present_wait - r->prev_present_wait) * ms;
    // Zero on the first sample, which has no earlier end to measure from, so that frame cannot
    // count as slow.
    double interval = r->prev_end > 0 ? (t1 - r->prev_end) * ms : 0;
    double w = static_cast<double>(waits[0] - r->prev_wait0) * ms;
    r->prev_end = t1;
    r->prev_gpu_wait = gpu_wait_total;
    r->prev_present_wait = present_wait;
    r->prev_wait0 = waits[0];

    double v = pacing_gpu_busy_ms();
    if (v >= 0) {
        if (r->busy_have_prev && t1 > r->busy_prev_t) {
            double elapsed = (t1 - r->busy_prev_t) * ms;
            // Until 100 ms have passed the old reading stays, so short frames add up to one
            // measurement instead of giving many noisy ones.
            if (elapsed >= kBusyEveryMs) {
                double f = (v - r->busy_prev_v) / elapsed;
                r->busy_avg = kBusyKeep * r->busy_avg + kBusyTake * std::min(std::max(f, 0.0), kBusyMax);
                r->busy_prev_v = v;
                r->busy_prev_t = t1;
            }
        } else {
            // Starts measuring afresh on the first reading, or when time did not move on since the
            // last, without touching the average.
            r->busy_have_prev = true;
            r->busy_prev_v = v;
            r->busy_prev_t = t1;
        }
    }
    // Comes before the counting below, as it clears the game sum and count; the frame that opens
    // the first period is still counted in it.
    if (r->start <= 0) start_period(r, t1, v);
    if (game > 0 && game < kPauseMs) {
        r->game_sum += game;
        r->game_count++;
    }
    if (r->frames < SLOW_FRAME_SAMPLES) {
        r->game[r->frames] = static_cast<float>(game);
        r->translation[r->frames] = static_cast<float>(translation);
        r->gpu_wait[r->frames] = static_cast<float>(gpu_wait);
        r->present_ms[r->frames] = static_cast<float>(present);
    }
    r->frames++;
    if (interval > kSlowFactor * r->vblank_period * ms && interval < kPauseMs) {
        r->slow++;
        const char* cause = slow_cause(r, interval, game, translation, gpu_wait, present, w);
        if (interval > r->worst_ms) {
            r->worst_ms = interval;
            r->worst_cause = cause;
        }
    }
    // Asked last, so that the frame just measured is part of the report and the frame count is at
    // least 1.
    if (report_due(r, t1)) report(r, t1);
}

// Must come before the first sample: a record with a frequency of zero ignores samples.
void slowframe_init() {
    slowframe_configure(&slow_frames, static_cast<double>(pacing_counter.frequency()),
                        {env_get("PS3_SLOW_FRAMES"), env_get("RSX_HOLD_VSYNC")});
}

// The period is in counter ticks. Samples are ignored until this has been called with one above
// zero.
void slowframe_count_vblank(double period) {
    slow_frames.vblank_period = period;
    slow_frames.vblanks++;
}

void slowframe_count_late_catch() {
    slow_frames.late_catches++;
}

// Moves the old tick aside before storing the new one, since the sample needs both: it falls back
// to the previous tick when the guest's flip is not later than the newest.
void slowframe_record_flip(int64_t tick_time, int64_t lateness) {
    slow_frames.prev_flip_tick = slow_frames.flip_tick;
    slow_frames.flip_tick = static_cast<double>(tick_time);
    slow_frames.flip_late = static_cast<double>(lateness);
}

void pacing_present_sample(int64_t t0, int64_t t1) {
    slowframe_sample(&slow_frames, static_cast<double>(t0), static_cast<double>(t1));
}
