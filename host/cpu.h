#pragma once
// The processor: its identification leaves, the state the operating system saves for it, and the
// hint for spin-wait loops. The same on every target (x86-64 with GCC's intrinsics), so this one
// header serves both; inline, because the processor check runs before any other initialiser and
// spin loops want no call.
#include <cpuid.h>
#include <chrono>
#include <cstdint>
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

struct HostCpuid {
    uint32_t a, b, c, d;
};

// Leaf `leaf`, sub-leaf `sub`, as the processor answers it. Callers ask the highest leaf first
// (leaf 0, or 0x80000000 for the extended ones) and stay at or below it.
inline HostCpuid host_cpuid(uint32_t leaf, uint32_t sub = 0) {
    HostCpuid r;
    __cpuid_count(leaf, sub, r.a, r.b, r.c, r.d);
    return r;
}

// The state components the operating system saves (XCR0). Ask only when leaf 1 reports OSXSAVE.
inline uint64_t host_cpu_xcr0() {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t{hi} << 32 | lo;
}

// Inside a spin-wait loop: lets the sibling hardware thread run. Nothing where there is no hint.
inline void host_cpu_pause() {
#if defined(__x86_64__) || defined(_M_X64)
    _mm_pause();
#endif
}

// The time-stamp counter now; 0 where there is none.
inline uint64_t host_tsc_now() {
#if defined(__x86_64__) || defined(_M_X64)
    return __rdtsc();
#else
    return 0;
#endif
}

// Time-stamp counter ticks per second, against the steady clock over a short busy wait (long enough
// that the clock reads' own cost vanishes). 0 where there is no such counter.
inline double host_tsc_hz() {
#if defined(__x86_64__) || defined(_M_X64)
    using Clock = std::chrono::steady_clock;
    constexpr auto kSample = std::chrono::milliseconds(20);
    Clock::time_point start = Clock::now(), now = start;
    uint64_t first = __rdtsc();
    while (now - start < kSample) now = Clock::now();
    double seconds = std::chrono::duration<double>(now - start).count();
    return static_cast<double>(__rdtsc() - first) / seconds;
#else
    return 0;
#endif
}
