#pragma once
// Processor questions asked by more than one check.
#include <cstdint>

#include "host/cpu.h"

// Bits of leaf 1's ECX.
constexpr uint32_t CPU_LEAF1_FMA = 1u << 12;
constexpr uint32_t CPU_LEAF1_SSE41 = 1u << 19;
constexpr uint32_t CPU_LEAF1_OSXSAVE = 1u << 27;
constexpr uint32_t CPU_LEAF1_AVX = 1u << 28;

// True when leaf 1's ECX says the system saves the AVX state (OSXSAVE) and XCR0 has the SSE and
// AVX state bits.
inline bool cpu_os_saves_avx(uint32_t leaf1_ecx) {
    return (leaf1_ecx & CPU_LEAF1_OSXSAVE) && (host_cpu_xcr0() & 6) == 6;
}

// True when the processor has the FMA3 instructions and the system saves the AVX state they use.
inline bool cpu_has_fma3() {
    if (host_cpuid(0).a < 1) return false;
    uint32_t ecx1 = host_cpuid(1).c;
    return (ecx1 & CPU_LEAF1_FMA) && (ecx1 & CPU_LEAF1_AVX) && cpu_os_saves_avx(ecx1);
}
