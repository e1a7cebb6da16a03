#pragma once
// The fighter records as the practice tools read and write them: big-endian words at guest
// addresses, reads that give 0 on closed pages, and floats that are finite or not used.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "control/practice_types.h"
#include "src/core/memory/hle_store.h"
#include "src/platform/guest_diag.h"

// Offsets in a fighter record.
constexpr uint32_t PRF_X = 0x10, PRF_HEIGHT = 0x14, PRF_Z = 0x18, PRF_SECOND_X = 0x24, PRF_SECOND_Z = 0x2C,
                   PRF_HEADING = 0x30, PRF_SECOND_ANGLE = 0x84, PRF_CLASS = 0x15C, PRF_MOVE = 0x168,
                   PRF_SIDE = 0x1D2, PRF_NEW_MOVE = 0x20C, PRF_ACTIVE = 0x215, PRF_ACT_A = 0x21F,
                   PRF_ACT_B = 0x220, PRF_ACT_READY = 0x223, PRF_BLOCKS = 0x700, PRF_BLOCK_STRIDE = 0x40,
                   PRF_HEALTH = 0x6BC, PRF_INPUT = 0x6D6, PRF_HIPS = 0x734;
constexpr int PRF_BLOCK_COUNT = 3, PRF_BLOCK_VECTORS = 3;
constexpr uint32_t PRF_BLOCK_POINT = 0x30, PRF_BLOCK_VECTOR_STRIDE = 0x10, PRF_PAIR_Z = 0x08;

inline uint8_t practice_peek8(uint32_t a) {
    uint8_t b = 0;
    game_peek_bytes(a, &b, 1);
    return b;
}
inline uint16_t practice_peek16(uint32_t a) {
    uint8_t b[2] = {};
    game_peek_bytes(a, b, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline float practice_peek_float(uint32_t a) {
    uint32_t bits = game_peek32(a);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline void practice_poke_float(uint32_t a, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    hle_store_be32(a, bits);
}
inline uint32_t practice_float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The fighter's place; false when a part of it is NaN or infinite (the fighter is then left alone).
inline bool practice_read_place(uint32_t record, PracticePlace* out) {
    PracticePlace p{practice_peek_float(record + PRF_X), practice_peek_float(record + PRF_Z),
                    practice_peek_float(record + PRF_HEADING)};
    *out = p;
    return std::isfinite(p.x) && std::isfinite(p.z) && std::isfinite(p.heading);
}

// The part of a fighter record the views read, copied once (closed pages read 0).
constexpr uint32_t PRF_VIEW_BYTES = PRF_HIPS + 4;
static_assert(PRF_VIEW_BYTES <= 0x1000, "a copy spans at most two pages");
struct PracticeRecordCopy {
    uint8_t bytes[PRF_VIEW_BYTES];
    uint8_t u8(uint32_t o) const { return bytes[o]; }
    uint16_t u16(uint32_t o) const { return static_cast<uint16_t>(bytes[o] << 8 | bytes[o + 1]); }
    uint32_t u32(uint32_t o) const {
        return uint32_t{bytes[o]} << 24 | uint32_t{bytes[o + 1]} << 16 | uint32_t{bytes[o + 2]} << 8 |
               bytes[o + 3];
    }
    float f32(uint32_t o) const {
        uint32_t b = u32(o);
        float f;
        std::memcpy(&f, &b, sizeof f);
        return f;
    }
};
inline void practice_record_copy(uint32_t record, PracticeRecordCopy* out) {
    game_peek_bytes(record, out->bytes, PRF_VIEW_BYTES);
}
PracticeFighterView practice_view_of(const PracticeRecordCopy& r);
PracticeFighterView practice_read_view(uint32_t record);
