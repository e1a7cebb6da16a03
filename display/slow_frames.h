#pragma once
// The slow-frame report: every present the ticker makes is split into the game's part, the render
// translation, the wait for the graphics card and the present itself; slow frames are counted by
// cause, and now and then one "[slow-frames]" line gives the medians and a verdict. Ticker thread only.
#include <cstdint>

constexpr int SLOW_FRAME_SAMPLES = 4096;

struct SlowFrameQueueSnap {
    double held_ms;
    uint64_t lists, held_1ms, held_after_refresh;
};

struct SlowFrameRecord {
    int32_t enabled;
    int32_t hold_vsync; // RSX_HOLD_VSYNC does not start with '0'
    double qpc_frequency;
    // Written by the ticker.
    double vblank_period, flip_tick, flip_late;
    double prev_flip_tick;  // the tick before flip_tick: the game's start when the present follows the tick
    uint32_t vblanks, late_catches;
    // Per-present memory.
    double prev_end;
    int64_t prev_gpu_wait, prev_present_wait;
    uint64_t prev_wait0;
    bool sampled;
    // Counts since the period start.
    uint32_t frames, slow, cpu_game, cpu_translation, cpu_vblank_late, gpu, present, gpu_by_wait, gpu_by_busy;
    // Period snapshots.
    double start; // 0 = no period running
    uint64_t wait_snap[3];
    uint64_t main_cpu_snap;
    bool main_cpu_known;
    double gpu_busy_snap;
    SlowFrameQueueSnap queue_snap;
    double game_sum;
    uint32_t game_count;
    // The GPU's busy fraction, averaged.
    double busy_avg, busy_prev_v, busy_prev_t;
    bool busy_have_prev;
    double worst_ms;
    const char* worst_cause;
    int32_t vsync_switched;
    float game[SLOW_FRAME_SAMPLES], translation[SLOW_FRAME_SAMPLES], gpu_wait[SLOW_FRAME_SAMPLES],
        present_ms[SLOW_FRAME_SAMPLES];
};
extern SlowFrameRecord slow_frames;

struct SlowFrameSettings {
    const char* slow_frames; // PS3_SLOW_FRAMES
    const char* hold_vsync;  // RSX_HOLD_VSYNC
};
void slowframe_configure(SlowFrameRecord* r, double frequency, const SlowFrameSettings& s);
// A present that ran from counter time t0 to t1.
void slowframe_sample(SlowFrameRecord* r, double t0, double t1);
// 2 when presents were already switched to no vsync, 1 when this call switched them, else 0.
int32_t pacing_hold_vsync_check(SlowFrameRecord* r);

// Test seam: the two report periods in seconds (30 and 300); 0 restores them.
void slowframe_set_periods(double busy_s, double quiet_s);

// The ticker's side, on the one instance.
void slowframe_init();
void slowframe_count_vblank(double period);
void slowframe_count_late_catch();
void slowframe_record_flip(int64_t tick_time, int64_t lateness);
void pacing_present_sample(int64_t t0, int64_t t1);
