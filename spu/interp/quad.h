#pragma once
// Registers seen as the instruction set numbers them: byte 0 and halfword 0 are the most
// significant of word 0. Words are host-order, so ISA byte k is host byte k ^ 3.
#include <cstdint>
#include <cstring>

#include "spu/context.h"

struct SpuQuad {
    uint8_t b[16];  // ISA byte order
};

inline SpuQuad spu_quad(SpuReg r) {
    SpuQuad q;
    for (int w = 0; w < 4; w++) {
        uint32_t v = __builtin_bswap32(r[w]);
        std::memcpy(q.b + 4 * w, &v, 4);
    }
    return q;
}

inline SpuReg spu_reg(const SpuQuad& q) {
    SpuReg r;
    for (int w = 0; w < 4; w++) {
        uint32_t v;
        std::memcpy(&v, q.b + 4 * w, 4);
        r[w] = __builtin_bswap32(v);
    }
    return r;
}

// ISA halfword h (0..7).
inline uint32_t spu_half(SpuReg r, int h) { return (r[h >> 1] >> ((h & 1) ? 0 : 16)) & 0xFFFF; }
inline void spu_set_half(SpuReg& r, int h, uint32_t v) {
    int s = (h & 1) ? 0 : 16;
    r[h >> 1] = (r[h >> 1] & ~(0xFFFFu << s)) | (v & 0xFFFF) << s;
}

// Doubleword d (0 or 1) as a 64-bit value, and its replacement.
inline uint64_t spu_dword(SpuReg r, int d) { return uint64_t{r[2 * d]} << 32 | r[2 * d + 1]; }
inline void spu_set_dword(SpuReg& r, int d, uint64_t v) {
    r[2 * d] = static_cast<uint32_t>(v >> 32);
    r[2 * d + 1] = static_cast<uint32_t>(v);
}

inline SpuReg spu_splat(uint32_t v) { return SpuReg{v, v, v, v}; }

// The quadword at a 16-byte-aligned local-store address, and its store.
inline SpuReg spu_ls_quad(const uint8_t* ls, uint32_t at) {
    SpuQuad q;
    std::memcpy(q.b, ls + at, 16);
    return spu_reg(q);
}
inline void spu_ls_put_quad(uint8_t* ls, uint32_t at, SpuReg r) {
    SpuQuad q = spu_quad(r);
    std::memcpy(ls + at, q.b, 16);
}
