#pragma once
// The display lock: on a display of about 60 Hz the vblank clock takes the display's measured
// period and each tick is pulled toward the display's vblank minus a lead, so that a frame
// translated after a tick is shown at the next refresh. The lock decides once a second from the
// compositor's timing, unlocks after bad samples and learns its lead from how long presents take
// after their tick. Everything runs on the ticker thread.
#include <cstdint>

constexpr int DISPLAY_LOCK_SAMPLES = 240;

struct DisplayLock {
    int32_t enabled; // may lock at all
    int32_t active;  // locked now
    double qpc_frequency;
    double margin;                  // ticks
    double lead;                    // tick-to-present lead, ticks; 0 until the first lock
    double fixed_lead;              // ticks, 0 = learned
    int64_t dwm_vblank, dwm_period; // the last good compositor sample
    double tick_qpc, tick_lead;     // the tick whose present is awaited (0 = none) and its lead
    double samples[DISPLAY_LOCK_SAMPLES];
    int32_t sample_count, since_update, late_run;
    double late_run_max;
    uint32_t late_frames, frames;
    uint64_t last_sample_ms, last_report_ms;
    uint32_t bad_samples, off_count;
    uint64_t relock_not_before_ms, first_off_ms;
    // A present that the live-draw render thread finishes later: its flip sequence (0 = none).
    int32_t pending_present;
    double pending_tick_qpc, pending_tick_lead;
    uint32_t unlock_prints;
};
extern DisplayLock display_lock;

struct DisplayLockSettings {
    const char* lock;      // PS3_DISPLAY_LOCK
    const char* vblank_hz; // PS3_VBLANK_HZ
    const char* margin_ms; // PS3_DISPLAY_MARGIN_MS
    const char* lead_ms;   // PS3_DISPLAY_LEAD_MS
};

// A millisecond setting: a finite number ≥ 0, else `fallback`.
double display_parse_ms(const char* text, double fallback);
void display_lock_configure(DisplayLock* d, double frequency, const DisplayLockSettings& s);
// Feeds one present's time.
void display_lock_sample(DisplayLock* d, double present_qpc);
// The once-a-second decision (when due).
void display_lock_second(DisplayLock* d);
// The per-vblank phase step: the tick time for `next`, the ticker's period in `period`.
double display_lock_step(DisplayLock* d, double next, double* period, double nominal_period);
void display_lock_unlock(DisplayLock* d, const char* reason);

// The compositor's timing: 1 when valid, else 0.
int32_t pacing_dwm_timing(int64_t* vblank_qpc, int64_t* refresh_period);
// 1 when the live-draw renderer's present setup allows locking.
int32_t pacing_display_lock_allowed();

// Test seams: the compositor's clock (null restores the host's) and the once-a-second cadence.
using DisplayTimingSource = bool (*)(int64_t* vblank_qpc, int64_t* refresh_period);
void display_lock_set_timing_source(DisplayTimingSource source);
void display_lock_set_cadence_ms(uint64_t ms);

// The ticker's side, on the one instance.
struct TickerPendingFlip;
void display_lock_init(int64_t frequency);
double display_lock_vblank_step(double next, double* period, double nominal_period);
void display_lock_async_present_sample();
void display_lock_second_sample();
void display_lock_frame_tick(int64_t now);
// Presents a flip the FIFO walk has just finished, when the live-draw renderer presents at translation.
void pacing_present_pending_flip(TickerPendingFlip* context);
