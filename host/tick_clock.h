#pragma once
// A monotonic counter for short intervals on hot paths, in ticks of host_ticks_frequency(). Where
// the kernel keeps time by an invariant TSC it is the TSC read directly (under half the steady
// clock's cost); elsewhere the steady clock, and QueryPerformanceCounter on Windows. Its
// values only compare with each other.
#include <atomic>
#include <cstdint>

#if defined(__x86_64__) && !defined(_WIN32)
#include <x86intrin.h>
#endif

// Ticks per second, measured once (never 0); the first call of either function fixes the source.
int64_t host_ticks_frequency();
int64_t host_ticks_read();

#if defined(__x86_64__) && !defined(_WIN32)
extern std::atomic<bool> host_ticks_tsc;
inline int64_t host_ticks_now() {
    if (host_ticks_tsc.load(std::memory_order_relaxed)) {
        // The fence keeps the read after the caller's lock is taken, so no reading predates it.
        _mm_lfence();
        return static_cast<int64_t>(__rdtsc());
    }
    return host_ticks_read();
}
#else
inline int64_t host_ticks_now() {
    return host_ticks_read();
}
#endif
