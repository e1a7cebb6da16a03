/*
 * Copies in the widest vector stores the processor supports, choosing the loop on the first call
 * and keeping it for later ones. The wide loops leave their tail to the 16-byte loop, which does
 * the whole copy where AVX is missing.
 */
#include "host/copy.h"

#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using Pair = uint64_t __attribute__((vector_size(16)));

// The count must be a multiple of 16: the loop stops only at exactly zero, and any other count
// would wrap past it.
void copy_16(uint8_t* d, const uint8_t* s, size_t n) {
    for (; n; n -= 16, d += 16, s += 16) {
        Pair a;
        std::memcpy(&a, s, 16);
        *reinterpret_cast<Pair*>(d) = a;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void copy_32(uint8_t* d, const uint8_t* s, size_t n) {
    for (; n >= 32; n -= 32, d += 32, s += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
    // Either 0 or 16 bytes remain: a count of 48 takes one 32-byte store, then one of 16.
    copy_16(d, s, n);
}

__attribute__((target("avx512f"))) void copy_64(uint8_t* d, const uint8_t* s, size_t n) {
    for (; n >= 64; n -= 64, d += 64, s += 64) _mm512_storeu_si512(d, _mm512_loadu_si512(s));
    copy_16(d, s, n);
}

using CopyFn = void (*)(uint8_t*, const uint8_t*, size_t);
CopyFn pick() {
    if (__builtin_cpu_supports("avx512f")) return copy_64;
    return __builtin_cpu_supports("avx") ? copy_32 : copy_16;
}
#endif

} // namespace

void host_copy_aligned_blocks(void* dst, const void* src, size_t count) {
#if defined(__x86_64__)
    static const CopyFn copy = pick();
    copy(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), count);
#else
    copy_16(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), count);
#endif
}
