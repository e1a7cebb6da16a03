#pragma once
// The guest's sense of time: the exported timebase, the wall clock, deadlines for blocking calls
// and the time system calls (sleeps, clock, time zone, timebase frequency).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/export.h"
#include "src/core/syscall/syscall_table.h"

constexpr uint64_t LV2_TIMEBASE_HZ = 79800000;

extern "C" QVRA_EXPORT uint64_t ppu_timebase_now();

// What sys_timer_usleep asks the command front, once cellGcmGetFlipStatus installs the hooks (null
// until then): whether the command FIFO still drains, and whether a short sleep was spent waiting
// for a flip instead (non-zero: the sleep is done).
extern int (*gcm_usleep_busy_hook)();
extern int (*gcm_short_sleep_hook)(uint64_t us);

// The host's monotonic counter and its ticks per second.
int64_t lv2_qpc_now();
int64_t lv2_qpc_frequency();
// Guest wall-clock time in nanoseconds since 1970-01-01 00:00 UTC (PS3_FIXED_TIME can fix it).
uint64_t lv2_time_now_ns();
// The counter value `us` microseconds from now, and whether the counter has reached it. A guest
// time-out too long for the counter gives LV2_DEADLINE_NEVER, which never passes: the arithmetic
// saturates rather than wrap into a deadline that has passed already.
constexpr int64_t LV2_DEADLINE_NEVER = INT64_MAX;
int64_t lv2_deadline_from_us(uint64_t us);
bool lv2_deadline_passed(int64_t deadline);

// Sleeps on `cv` with `held` until `ready` holds or the counter reaches `deadline`; false when the
// deadline came first. LV2_DEADLINE_NEVER sleeps without a limit.
template <typename Ready>
bool lv2_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& held, int64_t deadline,
                    Ready ready) {
    if (deadline == LV2_DEADLINE_NEVER) {
        cv.wait(held, ready);
        return true;
    }
    using Clock = std::chrono::steady_clock; // the counter's own clock
    return cv.wait_until(held, Clock::time_point(Clock::duration(deadline)), ready);
}
