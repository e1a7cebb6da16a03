#pragma once
// The command front's clocks, on the host's monotonic counter.
#include <cstdint>

// Microseconds of the counter (log time stamps).
uint64_t gcm_time_us();
// Nanoseconds of the counter (report and flip time stamps).
uint64_t gcm_time_ns();
// Milliseconds of the counter (the walker's acquire waits and put history).
uint64_t gcm_time_ms();
