#pragma once
// The wait book and the pause sleep, apart from the clock so that tests can drive them.
#include <atomic>
#include <cstdint>

constexpr uint32_t SCHED_WAIT_KINDS = 3;
constexpr uint32_t SCHED_WAIT_FLIP = 2;  // flip waits count whole, without a frame mark

struct SchedWaitBook {
    std::atomic<uint64_t> totals[SCHED_WAIT_KINDS]{};
    std::atomic<int64_t> frame_mark{0};
};
// Books a wait from `start` to `now`: kinds 0 and 1 only the part after the frame mark.
void sched_wait_book(SchedWaitBook* b, uint32_t kind, int64_t start, int64_t now);
// Spins with the processor's hint until `us` have passed, yielding once per 50 µs slice.
bool sched_pause_sleep(uint64_t us, int64_t frequency, int64_t (*now)(), void (*yield)());
