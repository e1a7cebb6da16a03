#pragma once
// Present pacing: the vsync choice by the display's rate, the test display rate's limiter, the
// frame-latency wait's timeout and the variable-refresh lead. Each is a function of its inputs so
// that tests can run it on a fake clock; the frame end calls them around its Present.
#include <cstdint>

#include "display/pacing_clock.h"

constexpr uint64_t LD_DISPLAY_CHECK_MS = 5000;
// Display rates from 2 to 58 Hz are too slow for the game's 59.94 Hz with vsync.
constexpr uint32_t LD_SLOW_DISPLAY_MIN_HZ = 2, LD_SLOW_DISPLAY_MAX_HZ = 58;
constexpr uint32_t LD_LATENCY_WAIT_MAX_MS = 20;

// The last display check: monitor, its time and the last rate seen.
struct LdDisplayCheck {
    uintptr_t monitor;
    uint64_t checked_ms;
    bool checked;
    uint32_t last_hz;
};

struct LdVsyncInputs {
    bool has_window;
    bool interval_chosen; // RSX_PRESENT_INTERVAL gave it
    uint32_t configured;  // the configured interval
    uintptr_t monitor;    // the monitor nearest the window
    uint64_t now_ms;
    double test_hz; // RSX_TEST_DISPLAY_HZ, 0 when none
    // The monitor's current refresh rate, 0 when it cannot be read; asked only when due.
    uint32_t (*refresh_hz)(uintptr_t monitor);
    bool keep_slow_vsync; // RSX_SLOW_DISPLAY_VSYNC
    bool vsync_held;      // the display lock holds vsync off
};

// Returns true and sets *interval when the choice changed it (and prints the "[pacing] display"
// line); false when nothing was due or the rate is the one seen last.
bool ld_choose_vsync(LdDisplayCheck* check, const LdVsyncInputs& in, uint32_t* interval);

// Presents of a test display rate fall on multiples of its period after the first call.
struct LdFrameLimiter {
    bool started;
    int64_t origin;
    int64_t frequency;
};
// Milliseconds to sleep before the present at `now`; 0 without a rate or with interval 0.
uint32_t ld_frame_limiter_ms(LdFrameLimiter* l, int64_t now, int64_t frequency, double rate,
                             uint32_t interval);

// The frame-latency wait's timeout: 20 ms, or up to the ticker's next deadline less 1 ms when one
// lies ahead (at least 1 ms). `deadline` 0: none known.
uint32_t ld_latency_wait_ms(int64_t deadline, int64_t now, int64_t frequency);

// Variable refresh: learns how early a frame must be released from one release-to-ready sample
// `d` (ticks). Lead and samples live in the pacing clock; the caller holds its lock.
struct LdLeadClock {
    int64_t* lead;
    PacingLeadStats* stats;
    int64_t period, margin, frequency;
};
void ld_learn_lead(const LdLeadClock& c, int64_t d);

// After a paced present: whether it was late (then the clock's next deadline moves to at least a
// period after the present call, `deadline` updated). Targets of 0 are not paced.
bool ld_late_present(int64_t submit_ready, int64_t present_entry, int64_t target, int64_t margin,
                     int64_t period, uint32_t period_remainder, int64_t* deadline);

// The renderer's pacing state, read at bring-up; one frame end uses it at a time.
struct LdPacing {
    LdDisplayCheck display;
    LdFrameLimiter limiter;
    bool keep_slow_vsync;
};
extern LdPacing ld_pacing;
struct LiveDrawContext;
// The vsync choice and the limiter's sleep, once per frame end after the submit.
void ld_pace_before_present(LiveDrawContext* c);
// The frame-latency wait at the start of the frame end: not while the display lock is on or
// without a latency object; a timeout only ends the wait.
void ld_latency_wait(LiveDrawContext* c);
