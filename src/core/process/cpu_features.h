#pragma once
// Processor questions asked by more than one check.
#include <cstdint>

// True when leaf 1's ECX says the system saves the AVX state (OSXSAVE) and XCR0 has the SSE and
// AVX state bits.
inline bool cpu_os_saves_avx(uint32_t leaf1_ecx) {
    if (!(leaf1_ecx & (1u << 27))) return false;
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;
}
