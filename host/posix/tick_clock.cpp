/*
 * Supplies a tick count and its rate, taken from the time-stamp counter where that is sound and
 * from the steady clock otherwise. Whichever of the two public calls comes first runs the
 * calibration once, and concurrent callers wait for it. The source is then fixed, so counts and
 * frequency stay in the same unit.
 */
#include "host/tick_clock.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

using Steady = std::chrono::steady_clock;

constexpr int64_t kCalibrateNs = 2000000; // long enough for a few ppm against the steady clock
constexpr unsigned kPowerLeaf = 0x80000007u;
constexpr unsigned kInvariantTscBit = 1u << 8;

std::once_flag g_once;
int64_t g_frequency = 1;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

#if defined(__x86_64__)
// The kernel only keeps time by the TSC when it found it invariant and in step across CPUs.
bool tsc_sound() {
    unsigned a, b, c, d;
    if (!__get_cpuid(kPowerLeaf, &a, &b, &c, &d) || !(d & kInvariantTscBit)) return false;
    FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (!f) return false;
    char name[32] = {};
    // The newline is part of the match, so a longer name such as "tsc-early" is refused.
    bool tsc = std::fgets(name, sizeof name, f) && std::strncmp(name, "tsc\n", 4) == 0;
    std::fclose(f);
    return tsc;
}

int64_t tsc_frequency() {
    int64_t t0 = steady_ns(), c0 = static_cast<int64_t>(__rdtsc()), t1, c1;
    do {
        t1 = steady_ns();
        c1 = static_cast<int64_t>(__rdtsc());
    } while (t1 - t0 < kCalibrateNs);
    // 6,000,000 ticks over 2,000,000 ns give 3,000,000,000 per second. Dividing by the measured
    // span, not the nominal one, keeps the rate right when the loop overruns.
    return static_cast<int64_t>(static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0));
}
#endif

void calibrate() {
    // Steady clock periods per second, matching the raw count host_ticks_read falls back to.
    g_frequency = Steady::period::den / Steady::period::num;
#if defined(__x86_64__)
    if (tsc_sound()) {
        int64_t f = tsc_frequency();
        if (f > 0) {
            g_frequency = f;
            host_ticks_tsc.store(true, std::memory_order_release);
        }
    }
#endif
}

} // namespace

#if defined(__x86_64__)
std::atomic<bool> host_ticks_tsc{false};
#endif

int64_t host_ticks_frequency() {
    std::call_once(g_once, calibrate);
    return g_frequency;
}

int64_t host_ticks_read() {
    std::call_once(g_once, calibrate);
#if defined(__x86_64__)
    // Relaxed is enough: call_once already orders calibration before this load.
    if (host_ticks_tsc.load(std::memory_order_relaxed)) {
        // Keeps the counter from being read before earlier instructions have completed.
        _mm_lfence();
        return static_cast<int64_t>(__rdtsc());
    }
#endif
    return Steady::now().time_since_epoch().count();
}
