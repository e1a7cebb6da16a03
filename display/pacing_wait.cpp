/*
 * Sleeps towards a counter deadline in short timer waits, rereading the counter and the abort word
 * between them. If the timer fails, a 1 ms fallback takes its place for that round. The ticker's
 * variant makes a single sleep and publishes the result to the pacing clock.
 */
#include "display/pacing_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "host/cpu.h"
#include "rsx/gcm_kick.h"

namespace {

bool fallback_wait(HostEvent* wake, uint32_t ms) {
    if (wake) return host_event_wait(wake, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
}

} // namespace

PacingTimerOps pacing_timer_ops = {host_timer_wait, fallback_wait};

namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr uint32_t kTimerWaitLimitMs = 8;
constexpr uint32_t kFallbackSleepMs = 1;
thread_local bool t_coarse = false;

// Rounded up, at least 1: a timer due at 0 would not wait at all.
uint64_t ticks_to_us(int64_t ticks, int64_t frequency) {
    // The 128-bit product cannot overflow for a far deadline. At 10 MHz, 15 ticks are 1.5 us and
    // round up to 2.
    int64_t us = static_cast<int64_t>((static_cast<__int128>(ticks) * kUsPerSecond + frequency - 1) / frequency);
    return static_cast<uint64_t>(std::max<int64_t>(us, 1));
}

} // namespace

void pacing_wait_until(PacingWaitResult* out, int64_t deadline, int64_t frequency, HostEvent* wake,
                       const std::atomic<int32_t>* abort_word, int32_t abort_value, uint32_t spin_us,
                       int32_t return_after_one_wait) {
    *out = {};
    const int64_t spin = std::min(spin_us, PACING_MAX_SPIN_US);
    const int64_t spin_ticks = spin * frequency / kUsPerSecond;
    const bool spinning = spin * frequency >= kUsPerSecond;
    // Nothing signals a change of the abort word, so the chunk bounds how long one goes unnoticed.
    const int64_t chunk = frequency / 250;  // 4 ms
    const int64_t start = pacing_counter.now();
    for (;;) {
        int64_t now = pacing_counter.now();
        if (abort_word && abort_word->load(std::memory_order_acquire) != abort_value) break;
        if (now >= deadline) break;
        if (spinning && deadline - now <= spin_ticks) {
            host_cpu_pause();
            continue;
        }
        // Positive here: the deadline is ahead, and any remaining time within the spin has been
        // handled above. The sleep stops short by the spin's length.
        int64_t d = std::min(deadline - (now + spin_ticks), chunk);
        HostWakeReason r = pacing_timer_ops.timer_wait(ticks_to_us(d, frequency), wake, kTimerWaitLimitMs);
        if (r != HOST_WAKE_FAILED) {
            if (return_after_one_wait || r == HOST_WAKE_EVENT) break;
            continue;
        }
        // Stays set for the life of the thread, so its later waits report coarse too, even if
        // their timer works.
        t_coarse = true;
        bool woken = pacing_timer_ops.fallback_wait(wake, kFallbackSleepMs);
        if (return_after_one_wait || woken) break;
    }
    int64_t end = pacing_counter.now();
    out->waited = end - start;
    out->coarse = t_coarse ? 1 : 0;
    // An early wake leaves the overshoot at the 0 set on entry.
    if (end >= deadline) out->overshoot = end - deadline;
}

void pacing_wait_vblank(int64_t deadline, int64_t frequency) {
    PacingWaitResult r;
    // One chunk at most, so this can return well before the deadline and the caller must check the
    // time again. The clock's lock is taken only after the sleep, leaving the clock usable
    // meanwhile.
    pacing_wait_until(&r, deadline, frequency, cellGcm_fifo_kick_event(), nullptr, 0, 0, 1);
    std::lock_guard<std::mutex> held(pacing_clock.lock);
    pacing_clock.last_wait = r;
}
