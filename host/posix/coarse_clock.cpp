#include "host/coarse_clock.h"

#include <time.h>

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kFallbackTickNs = 10 * kNsPerMs; // the coarsest tick a kernel is built with (100 Hz)

} // namespace

int64_t host_coarse_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / kNsPerMs;
}

int64_t host_coarse_lag_ms() {
    timespec res;
    int64_t tick = kFallbackTickNs;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && (res.tv_sec || res.tv_nsec))
        tick = static_cast<int64_t>(res.tv_sec) * 1000 * kNsPerMs + res.tv_nsec;
    // Four ticks, not two: in a virtual machine under load the timekeeping processor misses ticks
    // (the coarse clock was seen standing for three of them).
    return 4 * ((tick + kNsPerMs - 1) / kNsPerMs) + 1;
}
