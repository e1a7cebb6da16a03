/*
 * Encodes instruction descriptions into RSX program code: fragment programs as bytes with their
 * halves exchanged, vertex programs as four 32-bit words per instruction. Callers fill an FpOp or
 * VpOp through the small builders, adjust its fields, and pass the finished list to fp_assemble or
 * vp_assemble. There is no shared state, so lists can be built and encoded in any order. Branch
 * and block targets are not worked out from the list; the caller supplies them.
 */
#include "rsx/rsx_asm.h"

#include <cstring>

namespace {

// Sets bit 0 for x up to bit 3 for w, so "xz" gives 5. The letter w comes before x in the
// character set and needs its own case. Other letters are not handled.
uint32_t mask_bits(const char* m) {
    uint32_t bits = 0;
    for (; *m; m++)
        bits |= 1u << (*m == 'w' ? 3 : *m - 'x');
    return bits;
}

uint32_t lane(char c) {
    return c == 'w' ? 3 : uint32_t(c - 'x');
}

// Type, register, half flag, swizzle and sign fill bits 0 to 17; r1 with "xyzw" gives 0x1C804. The
// index is not masked, so 64 or more would spill into the half flag. The abs flag is left to
// fp_assemble, because its bit differs between sources.
uint32_t fp_source_word(const FpSrc& s) {
    uint32_t w = s.type | (s.index << 2) | (uint32_t(s.half) << 8) | (uint32_t(s.neg) << 17);
    for (int c = 0; c < 4; c++)
        w |= lane(s.swizzle[c]) << (9 + 2 * c);
    return w;
}

// A vertex source takes 17 bits, with the swizzle running down from x at bit 14 to w at bit 8;
// temporary 1 with "xyzw" gives 0x1B05.
uint32_t vp_source_bits(const VpSrc& s) {
    uint32_t v = s.type | ((s.temp & 63) << 2) | (uint32_t(s.neg) << 16);
    for (int c = 0; c < 4; c++)
        v |= lane(s.swizzle[c]) << (14 - 2 * c);
    return v;
}

} // namespace

// At most three sources fit; the ones left out keep the FpSrc defaults.
FpOp fp_op(uint32_t opcode, uint32_t dst, std::initializer_list<FpSrc> srcs) {
    FpOp op;
    op.opcode = opcode;
    op.dst = dst;
    int i = 0;
    for (const FpSrc& s : srcs)
        op.src[i++] = s;
    return op;
}

FpOp fp_ife(uint32_t cond, uint32_t else_offset, uint32_t end_offset) {
    FpOp op = fp_flow(0x42, cond);
    // Callers give byte offsets, the instruction holds words: 48 becomes 12.
    op.w2 = else_offset / 4;
    op.w3 = end_offset / 4;
    return op;
}

FpOp fp_loop(uint32_t opcode, uint32_t start, uint32_t end_count, uint32_t step, uint32_t end_offset) {
    FpOp op = fp_flow(opcode, 7);
    // Nothing is masked here, so an end count above 255 would run into the start value. Start 0,
    // end 4, step 1 gives 0x80010.
    op.w2 = (end_count << 2) | (start << 10) | (step << 19);
    op.w3 = end_offset / 4;
    return op;
}

FpOp fp_flow(uint32_t opcode, uint32_t cond) {
    FpOp op;
    op.opcode = opcode;
    op.no_dst = true;
    op.cond = cond;
    return op;
}

// The 16-bit halves are exchanged and each is stored high byte first: 0x11223344 becomes 33 44 11
// 22.
void fp_put_word(uint8_t* p, uint32_t w) {
    p[0] = uint8_t(w >> 8);
    p[1] = uint8_t(w);
    p[2] = uint8_t(w >> 24);
    p[3] = uint8_t(w >> 16);
}

std::vector<uint8_t> fp_assemble(const std::vector<FpOp>& ops, bool no_end) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < ops.size(); i++) {
        const FpOp& op = ops[i];
        const bool end = op.end || (!no_end && i + 1 == ops.size());
        // Word 0 has room for six opcode bits. Opcodes from 0x40 up are told apart by the top bit
        // of word 2 instead, so 0x42 is stored as 2 plus that bit.
        const bool second = op.opcode >= 0x40;
        uint32_t w[4];
        w[0] = uint32_t(end) | ((op.dst & 63) << 1) | (uint32_t(op.dst_half) << 7) |
               (uint32_t(op.set_cc) << 8) | (mask_bits(op.mask) << 9) | ((op.unit & 15) << 17) |
               ((op.opcode & 63) << 24) | (uint32_t(op.no_dst) << 30) | (uint32_t(op.saturate) << 31);
        w[1] = fp_source_word(op.src[0]) | ((op.cond & 7) << 18) | (uint32_t(op.src[0].abs) << 29) |
               (op.cc_update << 30) | (op.cc_test << 31);
        for (int c = 0; c < 4; c++)
            w[1] |= lane(op.cond_swizzle[c]) << (21 + 2 * c);
        if (second) {
            w[2] = (op.w2 & 0x7FFFFFFF) | 0x80000000u;
            w[3] = op.w3;
        } else {
            w[2] = fp_source_word(op.src[1]) | (uint32_t(op.src[1].abs) << 18) | ((op.scale & 7) << 28);
            w[3] = fp_source_word(op.src[2]);
        }
        uint8_t bytes[16];
        for (int k = 0; k < 4; k++)
            fp_put_word(bytes + 4 * k, w[k]);
        out.insert(out.end(), bytes, bytes + 16);
        // A source of type 2 means a constant follows. Flow instructions are left out, since their
        // raw words can end in the same two bits by chance. However many sources read the
        // constant, it is written once.
        bool constant = false;
        for (int k = 1; k < 4 && !second; k++)
            constant |= (w[k] & 3) == 2;
        if (constant) {
            for (int c = 0; c < 4; c++) {
                uint32_t bitsv;
                std::memcpy(&bitsv, &op.constant[c], 4);
                fp_put_word(bytes + 4 * c, bitsv);
            }
            out.insert(out.end(), bytes, bytes + 16);
        }
    }
    return out;
}

VpOp vp_vec(uint32_t op, const char* mask, uint32_t temp, std::initializer_list<VpSrc> srcs, int out) {
    VpOp v;
    v.vec_op = op;
    v.vec_mask = mask;
    v.vec_temp = temp;
    if (out >= 0) {
        v.out_reg = uint32_t(out);
        v.vec_to_output = true;
    }
    int i = 0;
    for (const VpSrc& s : srcs)
        v.src[i++] = s;
    return v;
}

// The scalar unit reads the third source, so the operand goes to src[2]. An output register is set
// without vec_to_output, which belongs to the vector result.
VpOp vp_sca(uint32_t op, const char* mask, uint32_t temp, VpSrc src2, int out) {
    VpOp v;
    v.sca_op = op;
    v.sca_mask = mask;
    v.sca_temp = temp;
    if (out >= 0) v.out_reg = uint32_t(out);
    v.src[2] = src2;
    return v;
}

VpOp vp_branch(uint32_t op, int target, uint32_t cond) {
    VpOp v;
    v.sca_op = op;
    v.target = target;
    v.cond = cond;
    // Condition 7 passes on less, equal and greater, so the test is left off.
    v.cond_test = cond != 7;
    return v;
}

std::vector<uint32_t> vp_assemble(const std::vector<VpOp>& ops, bool no_end) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < ops.size(); i++) {
        const VpOp& op = ops[i];
        const bool end = !no_end && i + 1 == ops.size();
        const uint32_t s0 = vp_source_bits(op.src[0]), s1 = vp_source_bits(op.src[1]),
                       s2 = vp_source_bits(op.src[2]);
        uint32_t d0 = (op.addr_comp & 3) | ((op.cond & 7) << 10) | (uint32_t(op.cond_test) << 13) |
                      ((op.vec_temp & 63) << 15) | (uint32_t(op.abs[0]) << 21) | (uint32_t(op.abs[1]) << 22) |
                      (uint32_t(op.abs[2]) << 23) | ((op.addr_reg & 1) << 24) | ((op.cc & 1) << 25) |
                      (uint32_t(op.saturate) << 26) | (uint32_t(op.vec_to_output) << 30);
        if (op.update_cc) d0 |= (1u << 14) | (1u << 29);
        // Condition swizzle fields run w, z, y, x from bit 2.
        for (int c = 0; c < 4; c++)
            d0 |= lane(op.cond_swizzle[c]) << (8 - 2 * c);
        // Sources straddle words: the first is split between d1 and d2 and the third between d2
        // and d3, while the second fits whole in d2.
        uint32_t d1 = (s0 >> 9) | ((op.input & 15) << 8) | ((op.constant & 1023) << 12) |
                      ((op.vec_op & 31) << 22) | ((op.sca_op & 31) << 27);
        uint32_t d2 = (s2 >> 11) | ((s1 & 0x1FFFF) << 6) | ((s0 & 511) << 23);
        uint32_t d3 = uint32_t(end) | (uint32_t(op.relative) << 1) | ((op.out_reg & 31) << 2) |
                      ((op.sca_temp & 63) << 7) | ((s2 & 0x7FF) << 21);
        for (int c = 0; c < 4; c++) {
            // The write masks run backwards: x is the highest bit of each field (16 for vector, 20
            // for scalar) and w the lowest.
            const uint32_t vm = mask_bits(op.vec_mask), sm = mask_bits(op.sca_mask);
            d3 |= ((vm >> c) & 1) << (16 - c);
            d3 |= ((sm >> c) & 1) << (20 - c);
        }
        // The texture unit takes the place of the two low register bits of the second source.
        if (op.vec_op == 25) d2 = (d2 & ~0x300u) | ((op.tex_unit & 3) << 8);
        // The 10-bit target is cut into three: 1000 puts 1 in d0, 61 in d2 and 0 in d3. These bits
        // overlap the third source and its abs flag, so this has to come after they are packed.
        if (op.target >= 0) {
            const uint32_t t = uint32_t(op.target);
            d0 = (d0 & ~(1u << 23)) | (((t >> 9) & 1) << 23);
            d2 = (d2 & ~63u) | ((t >> 3) & 63);
            d3 = (d3 & ~(7u << 29)) | ((t & 7) << 29);
        }
        out.insert(out.end(), {d0, d1, d2, d3});
    }
    return out;
}
