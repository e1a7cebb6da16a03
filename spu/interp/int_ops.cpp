/*
 * Computes the results on plain register values: each function takes its operands by value,
 * returns a new register and keeps no state. Byte work converts with spu_quad and back with
 * spu_reg, halfword work goes through spu_half and spu_set_half, and word work indexes the
 * register directly, word 0 being the leftmost. The functions that serve several instructions
 * switch on the instruction kind. Immediate forms share a case with their register forms, so the
 * caller has to pass the immediate already spread over the elements of the second operand.
 */
#include "spu/interp/int_ops.h"

#include "spu/interp/insn.h"
#include "spu/interp/quad.h"

namespace {

constexpr uint32_t kOnes = 0xFFFFFFFFu;

uint32_t mask_if(bool c) {
    return c ? kOnes : 0;
}

// Shifts of a 32-bit element by a count already known to be below the width.
uint32_t rotl16(uint32_t v, uint32_t n) {
    // `v` must have a clear upper half, or the right shift would bring in stray bits. For 0x8001
    // by 4 the two parts give 0x80010 | 0x8 = 0x80018, and the mask leaves 0x0018.
    return (n ? v << n | v >> (16 - n) : v) & 0xFFFF;
}

// Looks at the low 16 bits only, so callers shift an upper half down first; 0xFFFF gives -1.
int32_t s16(uint32_t v) {
    return static_cast<int16_t>(v & 0xFFFF);
}

} // namespace

SpuReg spu_rotq_bytes(SpuReg a, uint32_t n) {
    SpuQuad q = spu_quad(a), r;
    for (uint32_t i = 0; i < 16; i++)
        r.b[i] = q.b[(i + n) & 15];
    return spu_reg(r);
}

SpuReg spu_shlq_bytes(SpuReg a, uint32_t n) {
    SpuQuad q = spu_quad(a), r{};
    // With n of 16 or more the condition fails at once and the zeros from r{} are the result.
    for (uint32_t i = 0; i + n < 16; i++)
        r.b[i] = q.b[i + n];
    return spu_reg(r);
}

SpuReg spu_shrq_bytes(SpuReg a, uint32_t n) {
    SpuQuad q = spu_quad(a), r{};
    // The first n bytes keep the zero from r{}; n past 15 skips the loop and leaves all of them
    // zero.
    for (uint32_t i = n; i < 16; i++)
        r.b[i] = q.b[i - n];
    return spu_reg(r);
}

SpuReg spu_rotq_bits(SpuReg a, uint32_t n) {
    // A zero count has to leave early, because the shift by 32 - n below would then be by the full
    // width, which C++ leaves undefined.
    if (n == 0) return a;
    SpuReg r;
    // Each word takes its low bits from the top of the next word, and word 3 wraps round to word
    // 0.
    for (int w = 0; w < 4; w++)
        r[w] = a[w] << n | a[(w + 1) & 3] >> (32 - n);
    return r;
}

SpuReg spu_shlq_bits(SpuReg a, uint32_t n) {
    if (n == 0) return a;
    SpuReg r;
    for (int w = 0; w < 4; w++)
        r[w] = a[w] << n | (w < 3 ? a[w + 1] >> (32 - n) : 0);
    return r;
}

SpuReg spu_shrq_bits(SpuReg a, uint32_t n) {
    if (n == 0) return a;
    SpuReg r;
    // Bits move to the right across words, so each word is filled from the one before it and word
    // 0 gets zeros.
    for (int w = 0; w < 4; w++)
        r[w] = a[w] >> n | (w > 0 ? a[w - 1] << (32 - n) : 0);
    return r;
}

SpuReg spu_shufb(SpuReg a, SpuReg b, SpuReg c) {
    SpuQuad qa = spu_quad(a), qb = spu_quad(b), qc = spu_quad(c), r;
    // Control bytes 0x80-0xBF, 0xC0-0xDF and 0xE0-0xFF give the constants 0x00, 0xFF and 0x80.
    // Below 0x80 just the low five bits count: 0x13 picks byte 3 of b, and so does 0x73.
    for (int i = 0; i < 16; i++) {
        uint8_t s = qc.b[i];
        if ((s & 0xC0) == 0x80)
            r.b[i] = 0x00;
        else if ((s & 0xE0) == 0xC0)
            r.b[i] = 0xFF;
        else if ((s & 0xE0) == 0xE0)
            r.b[i] = 0x80;
        else
            r.b[i] = (s & 0x10) ? qb.b[s & 15] : qa.b[s & 15];
    }
    return spu_reg(r);
}

SpuReg spu_insert_controls(uint32_t t, uint32_t size) {
    SpuQuad q;
    // Starts from controls that copy the second shufb operand unchanged; the loop below then
    // redirects `size` bytes to the first operand.
    for (uint32_t i = 0; i < 16; i++)
        q.b[i] = static_cast<uint8_t>(0x10 + i);
    // Rounds the offset down to a multiple of size, which must be a power of two. For t = 6 and
    // size 2, bytes 6 and 7 become 2 and 3, the low half of the first operand's word 0; size 1
    // picks byte 3, and sizes 4 and 8 start at byte 0.
    uint32_t at = t & 15 & ~(size - 1);
    for (uint32_t i = 0; i < size; i++)
        q.b[at + i] = static_cast<uint8_t>(4 - (size < 4 ? size : 4) + i);
    return spu_reg(q);
}

SpuReg spu_halfwise(SpuReg a, SpuReg b, uint32_t kind) {
    SpuReg r;
    for (int h = 0; h < 8; h++) {
        uint32_t x = spu_half(a, h), y = spu_half(b, h), v = 0;
        switch (kind) {
        case SPU_INSN_AH:
        case SPU_INSN_AHI:
            v = x + y;
            break;
        case SPU_INSN_SFH:
        case SPU_INSN_SFHI:
            // The first operand is subtracted from the second, not the other way round.
            v = y - x;
            break;
        case SPU_INSN_CEQH:
        case SPU_INSN_CEQHI:
            v = mask_if(x == y);
            break;
        case SPU_INSN_CGTH:
        case SPU_INSN_CGTHI:
            v = mask_if(s16(x) > s16(y));
            break;
        case SPU_INSN_CLGTH:
        case SPU_INSN_CLGTHI:
            v = mask_if(x > y);
            break;
        case SPU_INSN_SHLH:
        case SPU_INSN_SHLHI: {
            uint32_t n = y & 0x1F;
            v = n > 15 ? 0 : x << n;
            break;
        }
        case SPU_INSN_ROTH:
        case SPU_INSN_ROTHI:
            v = rotl16(x, y & 0xF);
            break;
        case SPU_INSN_ROTHM:
        case SPU_INSN_ROTHMI: {
            // Right shifts take the negated count: y = 0xFFFC (-4) gives n = 4. Values of 16 to 31
            // clear the halfword.
            uint32_t n = (0 - y) & 0x1F;
            v = n > 15 ? 0 : x >> n;
            break;
        }
        case SPU_INSN_ROTMAH:
        case SPU_INSN_ROTMAHI: {
            uint32_t n = (0 - y) & 0x1F;
            // Clamping to 15 leaves a halfword made of copies of the sign bit, as larger counts
            // require.
            v = static_cast<uint32_t>(s16(x) >> (n > 15 ? 15 : n));
            break;
        }
        case SPU_INSN_XSBH:
            v = static_cast<uint32_t>(static_cast<int8_t>(x & 0xFF));
            break;
        default:
            break;
        }
        spu_set_half(r, h, v);
    }
    return r;
}

SpuReg spu_bytewise(SpuReg a, SpuReg b, uint32_t kind) {
    SpuQuad qa = spu_quad(a), qb = spu_quad(b), r;
    for (int i = 0; i < 16; i++) {
        uint32_t x = qa.b[i], y = qb.b[i], v = 0;
        switch (kind) {
        case SPU_INSN_CEQB:
        case SPU_INSN_CEQBI:
            v = mask_if(x == y);
            break;
        case SPU_INSN_CGTB:
        case SPU_INSN_CGTBI:
            v = mask_if(static_cast<int8_t>(x) > static_cast<int8_t>(y));
            break;
        case SPU_INSN_CLGTB:
        case SPU_INSN_CLGTBI:
            v = mask_if(x > y);
            break;
        case SPU_INSN_AVGB:
            // Rounds up, and the sum is 32 bits wide so its carry survives: 1 and 2 give 2, 255
            // and 255 give 255.
            v = (x + y + 1) >> 1;
            break;
        case SPU_INSN_ABSDB:
            v = x > y ? x - y : y - x;
            break;
        case SPU_INSN_CNTB:
            v = static_cast<uint32_t>(__builtin_popcount(x));
            break;
        default:
            break;
        }
        r.b[i] = static_cast<uint8_t>(v);
    }
    return spu_reg(r);
}

// The highest bit in use belongs to element 0: for fsm, bits = 8 sets word 0 alone. Kinds other
// than FSM and FSMH take the 16-bit byte form.
SpuReg spu_form_select_mask(uint32_t bits, uint32_t kind) {
    SpuReg r;
    if (kind == SPU_INSN_FSM) {
        for (int w = 0; w < 4; w++)
            r[w] = mask_if(bits >> (3 - w) & 1);
        return r;
    }
    if (kind == SPU_INSN_FSMH) {
        for (int h = 0; h < 8; h++)
            spu_set_half(r, h, mask_if(bits >> (7 - h) & 1));
        return r;
    }
    SpuQuad q;
    for (int i = 0; i < 16; i++)
        q.b[i] = static_cast<uint8_t>(mask_if(bits >> (15 - i) & 1));
    return spu_reg(q);
}

// The reverse of the select masks: element 0 ends up as the highest bit gathered. Words with low
// bits 1, 0, 1, 1 give 0xB, placed in word 0 with the other words zero.
SpuReg spu_gather(SpuReg a, uint32_t kind) {
    uint32_t v = 0;
    if (kind == SPU_INSN_GB) {
        for (int w = 0; w < 4; w++)
            v = v << 1 | (a[w] & 1);
    } else if (kind == SPU_INSN_GBH) {
        for (int h = 0; h < 8; h++)
            v = v << 1 | (spu_half(a, h) & 1);
    } else {
        SpuQuad q = spu_quad(a);
        for (int i = 0; i < 16; i++)
            v = v << 1 | (q.b[i] & 1u);
    }
    return SpuReg{v, 0, 0, 0};
}

// `t` is read by the adding forms alone; their sums are unsigned and wrap modulo 2^32.
SpuReg spu_multiply(SpuReg a, SpuReg b, SpuReg t, uint32_t kind) {
    SpuReg r;
    for (int w = 0; w < 4; w++) {
        uint32_t x = a[w], y = b[w];
        // Signed halves cannot overflow the 32-bit product: the extreme, -32768 squared, is 2^30.
        int32_t xl = s16(x), yl = s16(y), xh = s16(x >> 16), yh = s16(y >> 16);
        uint32_t v = 0;
        switch (kind) {
        case SPU_INSN_MPY:
        case SPU_INSN_MPYI:
            v = static_cast<uint32_t>(xl * yl);
            break;
        case SPU_INSN_MPYU:
        case SPU_INSN_MPYUI:
            v = (x & 0xFFFF) * (y & 0xFFFF);
            break;
        case SPU_INSN_MPYA:
            v = static_cast<uint32_t>(xl * yl) + t[w];
            break;
        case SPU_INSN_MPYH:
            // One cross term of a 32-bit multiply, kept modulo 2^32. Adding mpyh(a, b), mpyh(b, a)
            // and mpyu(a, b) gives the low word of a * b.
            v = ((x >> 16) * (y & 0xFFFF)) << 16;
            break;
        case SPU_INSN_MPYS:
            v = static_cast<uint32_t>((xl * yl) >> 16);
            break;
        case SPU_INSN_MPYHH:
            v = static_cast<uint32_t>(xh * yh);
            break;
        case SPU_INSN_MPYHHA:
            v = static_cast<uint32_t>(xh * yh) + t[w];
            break;
        case SPU_INSN_MPYHHU:
            v = (x >> 16) * (y >> 16);
            break;
        case SPU_INSN_MPYHHAU:
            v = (x >> 16) * (y >> 16) + t[w];
            break;
        default:
            break;
        }
        r[w] = v;
    }
    return r;
}
