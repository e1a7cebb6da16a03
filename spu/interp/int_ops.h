#pragma once
// The SPU's integer instructions that are more than one host operation per element.
#include <cstdint>

#include "spu/context.h"

// Quadword shifts and rotates, by bytes or bits (0..7), the count taken as the instruction
// gives it after its own masking.
SpuReg spu_rotq_bytes(SpuReg a, uint32_t n); // left, n mod 16
SpuReg spu_shlq_bytes(SpuReg a, uint32_t n); // left, zero past 15
SpuReg spu_shrq_bytes(SpuReg a, uint32_t n); // right, zero past 15
SpuReg spu_rotq_bits(SpuReg a, uint32_t n);
SpuReg spu_shlq_bits(SpuReg a, uint32_t n);
SpuReg spu_shrq_bits(SpuReg a, uint32_t n);

SpuReg spu_shufb(SpuReg a, SpuReg b, SpuReg c);
// The insertion controls of cbd/cbx (size 1), chd/chx (2), cwd/cwx (4), cdd/cdx (8) for address t.
SpuReg spu_insert_controls(uint32_t t, uint32_t size);

SpuReg spu_halfwise(SpuReg a, SpuReg b, uint32_t kind);           // the halfword instructions
SpuReg spu_bytewise(SpuReg a, SpuReg b, uint32_t kind);           // the byte instructions
SpuReg spu_form_select_mask(uint32_t bits, uint32_t kind);        // fsm, fsmh, fsmb, fsmbi
SpuReg spu_gather(SpuReg a, uint32_t kind);                       // gb, gbh, gbb
SpuReg spu_multiply(SpuReg a, SpuReg b, SpuReg t, uint32_t kind); // the mpy family

// Word shifts and rotates by the count in each word of `b` (a register, or a splatted immediate):
// shl takes it modulo 64, rot modulo 32, rotm and rotma the negated count modulo 64; counts past
// the width give 0 (rotma: the sign).
inline SpuReg spu_shl_words(SpuReg a, SpuReg b) {
    SpuReg n = b & 0x3F;
    return (a << (n & 31)) & (SpuReg)(n < 32);
}
inline SpuReg spu_rot_words(SpuReg a, SpuReg b) {
    SpuReg n = b & 0x1F;
    return (a << n) | (a >> ((32 - n) & 31) & (SpuReg)(n != 0));
}
inline SpuReg spu_rotm_words(SpuReg a, SpuReg b) {
    SpuReg n = (0 - b) & 0x3F;
    return (a >> (n & 31)) & (SpuReg)(n < 32);
}
inline SpuReg spu_rotma_words(SpuReg a, SpuReg b) {
    typedef int32_t Signed __attribute__((vector_size(16)));
    SpuReg n = (0 - b) & 0x3F;
    SpuReg count = n < 32 ? n : 31;
    return (SpuReg)(__builtin_convertvector(a, Signed) >> __builtin_convertvector(count, Signed));
}
