#pragma once
// The counter clock in whole microseconds, nanoseconds and milliseconds: the command front's log
// and report time stamps, and the kernel's sleep diagnostics.
#include <cstdint>

// Microseconds of the counter (log time stamps).
uint64_t gcm_time_us();
// Nanoseconds of the counter (report and flip time stamps).
uint64_t gcm_time_ns();
// Milliseconds of the counter (the walker's acquire waits and put history).
uint64_t gcm_time_ms();
