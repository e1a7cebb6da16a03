/*
 * Stands in for the renderer and the compositor by pointing `ld_view` and the display lock's
 * timing source at functions that return plain static fields. A test constructs the fake, then
 * writes fields, and the display code sees the new values at its next call through the view. The
 * constructor resets the fields, so values written before it are lost. The fields are shared by
 * the whole process, so only one fake can be in use at a time.
 */
#pragma once
// A live-draw renderer as the display lock and the slow-frame report read it, and a compositor
// clock: both set by the test, restored when the fake goes.
#include <cmath>
#include <cstdint>

#include "display/display_lock.h"
#include "display/gpu_timing.h"
#include "display/ld_view.h"
#include "display/live_draw_state.h"
#include "display/pacing_clock.h"

struct FakeLiveDraw {
    static inline int32_t up = 1, interval = 1, chosen = 0, tearing = 0, fullscreen = 0;
    static inline double test_hz = 0, scale = 1;
    static inline uint32_t refresh = 60, tier = 3, in_flight = 2;
    static inline uint32_t flips = 0, sequence = 0; // sequence 0: presents on the caller
    static inline int64_t last_present = 0, present_wait = 0, gpu_wait = 0;
    static inline int32_t presents_done = 0;
    static inline uint64_t completed = 0, ts_frequency = 0;
    static inline bool calibrated = false;
    static inline LdTimestampRing ring{};
    // Room for two values per slot. The constructor attaches this array to the ring but does not
    // clear it, so a test fills the slots it wants read.
    static inline uint64_t readback[2 * LD_TIMESTAMP_SLOTS];
    // The compositor: vblanks every `period` ticks from `phase`; period 0 or below is what a broken
    // compositor answers, `answers` false is none at all.
    static inline int64_t dwm_period = 0, dwm_phase = 0;
    static inline bool answers = true;

    static int32_t get_up() { return up; }
    static int32_t get_fullscreen() { return fullscreen; }
    static int32_t get_interval() { return interval; }
    static int32_t get_chosen() { return chosen; }
    static void set_interval(int32_t v) { interval = v; }
    static double get_test_hz() { return test_hz; }
    static int32_t get_tearing() { return tearing; }
    static uint32_t get_refresh() { return refresh; }
    static void adapter(uint32_t* t, uint32_t* f) { *t = tier, *f = in_flight; }
    static double get_scale() { return scale; }
    static const char* label() { return "Native"; }
    static void flip(uint32_t) {
        flips++;
        // Zero has to stay zero because it means that presents run on the caller. A test that
        // starts at 1 sees 4 after three flips.
        if (sequence) sequence++;
    }
    static uint32_t get_sequence() { return sequence; }
    static void stats(int64_t* last, int32_t* done, int64_t* wait) {
        *last = last_present, *done = presents_done, *wait = present_wait;
    }
    static void wait_totals(int64_t* g, int64_t* second) { *g = gpu_wait, *second = 0; }
    static uint64_t fence() { return completed; }
    static bool calibration(uint64_t* gpu, uint64_t* qpc) {
        *gpu = 0;
        *qpc = 0;
        return calibrated;
    }
    static uint64_t get_ts_frequency() { return ts_frequency; }
    // Answers with the latest vblank at or before now: phase 100, period 50 and now 230 give 100 +
    // 130 / 50 * 50 = 200. The division truncates, so this holds only while the phase is not later
    // than now. A period of 0 or below skips the division and reports now.
    static bool dwm(int64_t* vblank, int64_t* period) {
        if (!answers) return false;
        int64_t now = pacing_counter.now();
        *period = dwm_period;
        *vblank = dwm_period > 0 ? dwm_phase + (now - dwm_phase) / dwm_period * dwm_period : now;
        return true;
    }

    // Initialised before the constructor body runs, so it holds the view from before the fake
    // replaced it.
    LiveDrawView saved = ld_view;
    // Without `gpu_timing` the view's ring pointer is null; with it, the ring above is handed out.
    explicit FakeLiveDraw(bool gpu_timing = false) {
        up = interval = 1;
        chosen = tearing = fullscreen = 0;
        test_hz = 0;
        scale = 1;
        refresh = 60, tier = 3, in_flight = 2;
        flips = sequence = 0;
        last_present = present_wait = gpu_wait = 0;
        presents_done = 0;
        completed = ts_frequency = 0;
        calibrated = false;
        ring.read = ring.write = 0;
        ring.busy_ticks = ring.busy_lists = 0;
        ring.readback = readback;
        dwm_period = dwm_phase = 0;
        answers = true;
        ld_view = {get_up,       get_fullscreen, get_interval,    get_chosen,
                   set_interval, get_test_hz,    get_tearing,     get_refresh,
                   adapter,      get_scale,      label,           flip,
                   get_sequence, stats,          wait_totals,     gpu_timing ? &ring : nullptr,
                   fence,        calibration,    get_ts_frequency};
        display_lock_set_timing_source(dwm);
        display_live_draw_active.store(1);
        gpu_timing_reset();
    }
    ~FakeLiveDraw() {
        ld_view = saved;
        display_lock_set_timing_source(nullptr);
        display_live_draw_active.store(0);
        gpu_timing_reset();
        // Clears a display lock that the test may have left set, so it does not reach the next
        // test.
        pacing_set_display_locked(0);
    }
    // A display of `hz` Hz on a counter of `frequency`.
    static void display_at(double hz, int64_t frequency) {
        // Rounds to whole ticks: 60 Hz on a 10,000,000 counter gives 166,667. The phase is left as
        // it was.
        dwm_period = static_cast<int64_t>(std::llround(static_cast<double>(frequency) / hz));
    }
};
