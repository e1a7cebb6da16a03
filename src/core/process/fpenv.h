#pragma once
// The floating-point environment of guest code: translated code computes with SSE, so every
// thread that runs it holds one guest MXCSR, and the boundaries where host code ran (system calls,
// library calls, guest callbacks, SPU entry) check that it still does.
#include <cstdint>
#include <xmmintrin.h>

constexpr uint32_t FPENV_DEFAULT_MXCSR = 0x1F80; // round to nearest, no FTZ/DAZ, exceptions masked
constexpr uint32_t FPENV_STATUS_BITS = 0x3F;     // the six exception flags

// At the start of a host thread that may run guest code. The first call also sets up the process.
void ppu_fpenv_thread_init(const char* thread_name);
// At a boundary, with the MXCSR the caller read: restores the guest's control bits and reports.
// Cold: the boundaries fall through past it while nothing changed.
[[gnu::cold]] void ppu_fpenv_check(uint32_t mxcsr, const char* label);
uint32_t ppu_fpenv_guest_mxcsr();
// The control bits of an MXCSR value in words, as the set-up line prints them: rounding, flush to
// zero and denormals as zero, the exception masks.
const char* ppu_fpenv_describe(uint32_t mxcsr, char* out, unsigned out_len);

// The boundary test: one read and one comparison while nothing changed.
inline void ppu_fpenv_boundary(const char* label) {
    uint32_t v = _mm_getcsr();
    if ((v & ~FPENV_STATUS_BITS) != FPENV_DEFAULT_MXCSR) ppu_fpenv_check(v, label);
}
