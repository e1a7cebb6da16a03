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

// One frame's present timing: its flip record and what the frame end measured, read by the
// pacing below and the frame statistics. The last fields are kept across frames.
struct LdPresentTiming {
    PacingFrameRecord record;
    int64_t submit_ready, present_entry, present_return;
    int64_t target_wait, timer_wake_error;
    uint32_t present_result; // 1 until a Present ran, then 0 or the failure
    uint32_t interval_valid;
    uint32_t timer_fallback;
    const char* status; // "no_present", "ok", "resize", "occluded" or "device_error"
    int64_t previous_ok_entry, previous_return;
    int64_t previous_generation;
    uint64_t previous_flip_sequence;
};
extern LdPresentTiming ld_present_timing;

// The flip's record, under the clock's lock: the clock's current record when its latched flip
// sequence is below `flip_sequence`, else the previous one, filled with the clock's epoch and
// mode when empty; a variable-refresh frame with a target marks a present pending at `now`.
PacingFrameRecord ld_flip_record(uint64_t flip_sequence, int64_t now);
// The start of a frame end: the record (or zeros) and nothing measured yet.
void ld_timing_begin(LdPresentTiming* t, const PacingFrameRecord* record);
// The variable-refresh lead learned from a frame's release-to-ready time, when the frame belongs
// to the clock's epoch and anchor, was not a skip and no fixed budget is set. Caller holds the lock.
void ld_vrr_learn(PacingClock& clock, const LdPresentTiming& t);
// The variable-refresh wait before Present: for records of mode 2 with a target in the clock's
// epoch, the lead learned and a wait to the target that a new epoch ends early.
void ld_vrr_present_wait(LdPresentTiming* t, uint32_t spin_us);
// PS3_VRR_SPIN_US, 0 to 200 (read once), and 0 while the host saves power.
uint32_t ld_vrr_spin_us();
// After Present: status, the late-present push and the pending flag, a new epoch after a failure
// or an occluded window, and the interval check against the previous frame.
void ld_pace_after_present(LdPresentTiming* t, uint32_t result, bool occluded);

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
// Variable-refresh pacing's conditions on the renderer: up with a render thread, windowed, the
// display unlocked, immediate tearing presents, the window shown, not minimised, in the foreground.
bool ld_variable_refresh_ready();
uintptr_t ld_window_monitor();
// The frame-latency wait at the start of the frame end: not while the display lock is on or
// without a latency object; a timeout only ends the wait.
void ld_latency_wait(LiveDrawContext* c);
