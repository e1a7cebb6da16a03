#pragma once
// The pacing clock: a 60000/1001 Hz vblank deadline kept in whole counter ticks plus a remainder
// in 1/60000 tick, so it never drifts, and the records of the last two flips. One instance,
// guarded by its own lock; every operation takes it except pacing_clock_reset, whose caller holds it.
#include <atomic>
#include <cstdint>
#include <mutex>

// Where the clock reads time: the host counter, or a fake in tests.
struct PacingCounter {
    int64_t (*now)();
    int64_t (*frequency)();
};
extern PacingCounter pacing_counter;
// Milliseconds of the pacing counter.
uint64_t display_clock_ms();

struct PacingWaitResult {
    int64_t overshoot;  // ticks the wait ended after its deadline, 0 when before
    int64_t waited;     // ticks spent in the wait
    uint32_t coarse;    // the thread fell back to a 1 ms sleep or a timer without high resolution
};

struct PacingFrameRecord {
    int64_t epoch;
    int64_t sequence;
    int64_t ld_submit;  // filled by the live-draw renderer
    int64_t tick_time;
    int64_t deadline;
    int64_t flip_qpc;
    uint32_t vblanks_since_flip;
    uint32_t mode;
    uint32_t epoch_bumps;
    int64_t ld_render_start, ld_render_end;  // filled by the live-draw renderer
    int64_t wait_overshoot;
    uint64_t flip_id;
    uint32_t wait_coarse;
    // Filled by the live-draw renderer's flip: the flip sequence it shows, its waits for the
    // render thread and for ring space since the previous flip, and its variable-refresh wait.
    uint64_t flip_sequence;
    int64_t renderer_sync_wait, ring_wait, target_wait;
};

constexpr int PACING_LEAD_SAMPLES = 240;

// The live-draw renderer's present-lead statistics, from which it adapts `lead`.
struct PacingLeadStats {
    uint64_t samples;
    uint64_t since_adapt;
    int64_t ring[PACING_LEAD_SAMPLES];
};

enum PacingMode : uint32_t {
    PACING_FIXED = 0,     // the ticker's own clock, waiting on the FIFO kick
    PACING_PACED = 1,     // the ticker's own clock with the precise wait; flips only recorded
    PACING_VARIABLE = 2,  // this clock decides each tick and advances one period per flip
};

struct PacingClock {
    std::mutex lock;
    int64_t qpc_frequency;
    int64_t period;
    uint32_t period_remainder;  // 1/60000 tick
    uint32_t remainder_acc;
    int64_t next_deadline;
    int64_t lead;
    int64_t gap_0_2ms;
    int64_t budget;
    PacingLeadStats stats;
    uint32_t vblanks_since_flip;
    int64_t epoch;
    int64_t sequence;
    PacingFrameRecord current, previous;
    uint8_t flip_in_flight;
    int64_t in_flight_since;
    uint32_t mode;
    PacingWaitResult last_wait;
    uint32_t display_locked;
    std::atomic<uint32_t> epoch_bumps;
    // The epoch as a word waits can watch without the lock: a wait for a frame of an older epoch ends.
    std::atomic<int32_t> epoch_word;
};
extern PacingClock pacing_clock;

// Re-anchors the clock so that its tick time is `now`; the caller holds the lock.
void pacing_clock_reset(int64_t now);
// In variable-refresh pacing: the counter time of the next tick.
int64_t pacing_clock_next_vblank(int64_t now);
// The ticker ticked a vblank while a flip was held.
void pacing_clock_on_flip(int64_t flip_qpc);
// The guest flip handler of flip `flip_id` returned at `qpc`.
void pacing_clock_flip_done(int64_t qpc, uint32_t flip_id);
// A flip-delay unit took this vblank.
void pacing_clock_advance();
void pacing_set_display_locked(int32_t on);

// The variable-refresh budget in milliseconds from PS3_VRR_BUDGET_MS: 0 unless 0 < x < 16.68.
double pacing_budget_ms(const char* text);

// Chooses the pacing mode once per ticker pass (PS3_VRR_PACING, PS3_FRAMELOG) and re-anchors the
// clock when the choice or the monitor changes or after a stall of more than 0.25 s.
int32_t ld_pacing_mode();
