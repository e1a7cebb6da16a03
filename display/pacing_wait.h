#pragma once
// The precise wait: sleeps on the thread's high-resolution timer in chunks of at most 4 ms until
// a counter deadline, wakes early on an event or an abort word, and may busy-wait a final spin.
#include <atomic>
#include <cstdint>

#include "display/pacing_clock.h"
#include "host/kick_wait.h"

// The host services the wait sleeps with; tests count and steer them.
struct PacingTimerOps {
    HostWakeReason (*timer_wait)(uint64_t us, HostEvent* wake, uint32_t timeout_ms);
    // Without a timer: waits up to `ms` on `wake`, or sleeps when it is null; true when woken.
    bool (*fallback_wait)(HostEvent* wake, uint32_t ms);
};
extern PacingTimerOps pacing_timer_ops;

constexpr uint32_t PACING_MAX_SPIN_US = 200;

// Returns once the counter reaches `deadline`, or earlier when `abort_word` (may be null) holds a
// value other than `abort_value`, when `wake` (may be null) is set, or after one sleep when
// `return_after_one_wait` is set. `frequency` is the counter's ticks per second.
void pacing_wait_until(PacingWaitResult* out, int64_t deadline, int64_t frequency, HostEvent* wake,
                       const std::atomic<int32_t>* abort_word, int32_t abort_value, uint32_t spin_us,
                       int32_t return_after_one_wait);
// One sleep towards `deadline` that a FIFO kick ends early; its result goes to the clock.
void pacing_wait_vblank(int64_t deadline, int64_t frequency);
