/*
 * Splits four-word vertex program instructions into named fields and answers questions about whole
 * programs from them. The input and constant scans decode one 16-byte instruction after another
 * until the end bit, while the length scan tests that bit directly. When a mask scan cannot be
 * sure of its answer, it reports every input or constant as used, so callers err towards too much.
 * The words are taken as already in host byte order.
 */
#include "rsx/vp_decode.h"

#include <cstring>

namespace {

const char* const kVectorNames[32] = {
    "NOP", "MOV", "MUL", "ADD", "MAD", "DP3", "DPH", "DP4", "DST", "MIN", "MAX",
    "SLT", "SGE", "ARL", "FRC", "FLR", "SEQ", "SFL", "SGT", "SLE", "SNE", "STR",
    "SSG", "?",   "?",   "TXL", "?",   "?",   "?",   "?",   "?",   "?",
};
const char* const kScalarNames[21] = {
    "NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT", "BRA", "BRI", "CAL",
    "CLI", "RET", "LG2", "EX2", "SIN", "COS", "BRB", "CLB", "PSH", "POP",
};

inline uint32_t bits(uint32_t w, int lo, int n) {
    // n must stay below 32 for the mask shift to be valid.
    return (w >> lo) & ((1u << n) - 1);
}

// Takes the 17-bit source operand that vp_decode has put together. The unchanged order x, y, z, w
// is 0x1B in bits 8 to 15, since x sits in the top pair. The abs flag comes separately because it
// lies in the first word.
void decode_source(uint32_t s, bool abs, VpSource& out) {
    out.type = bits(s, 0, 2);
    out.temp = bits(s, 2, 5);
    // Fields run w, z, y, x from bit 8 upwards.
    for (int c = 0; c < 4; c++)
        out.swizzle[c] = uint8_t(bits(s, 14 - 2 * c, 2));
    out.negate = bits(s, 16, 1);
    out.abs = abs;
}

// Which sources a vector opcode reads (bit i for source i); -1 for opcodes without a meaning.
int vector_reads(uint32_t op) {
    switch (op) {
    case VP_VEC_MOV:
    case VP_VEC_ARL:
    case VP_VEC_FRC:
    case VP_VEC_FLR:
    case VP_VEC_SSG:
    case VP_VEC_TXL:
        return 1;
    case VP_VEC_ADD:
        // ADD reads sources 0 and 2; source 1 is unused.
        return 5;
    case VP_VEC_MAD:
        return 7;
    case VP_VEC_SFL:
    case VP_VEC_STR:
        return 0;
    case 23:
    case 24:
        return -1;
    default:
        return op >= 26 ? -1 : 3;
    }
}

int scalar_reads(uint32_t op) {
    // Scalar opcodes take their operand from source 2, hence the 4. Branch, stack and unknown
    // opcodes give -1, and so does NOP.
    return (op >= 1 && op <= 7) || (op >= 13 && op <= 16) ? 4 : -1;
}

} // namespace

void vp_decode(const uint32_t* w, VpInstr& in) {
    std::memcpy(in.d, w, sizeof in.d);
    const uint32_t d0 = w[0], d1 = w[1], d2 = w[2], d3 = w[3];
    in.addr_comp = bits(d0, 0, 2);
    for (int c = 0; c < 4; c++)
        in.cond_swizzle[c] = uint8_t(bits(d0, 8 - 2 * c, 2));
    in.cond = bits(d0, 10, 3);
    in.cond_test = bits(d0, 13, 1);
    // Both bits must be set for the condition code to be written.
    in.update_cc = bits(d0, 14, 1) && bits(d0, 29, 1);
    in.vec_temp = bits(d0, 15, 6);
    in.addr_reg = bits(d0, 24, 1);
    in.cc = bits(d0, 25, 1);
    in.saturate = bits(d0, 26, 1);
    in.vec_to_output = bits(d0, 30, 1);
    in.input = bits(d1, 8, 4);
    in.constant = bits(d1, 12, 10);
    in.vec_op = bits(d1, 22, 5);
    in.sca_op = bits(d1, 27, 5);
    in.tex_unit = bits(d2, 8, 2);
    in.end = bits(d3, 0, 1);
    in.relative = bits(d3, 1, 1);
    in.out_reg = bits(d3, 2, 5);
    in.sca_temp = bits(d3, 7, 6);
    in.vec_mask = in.sca_mask = 0;
    for (int c = 0; c < 4; c++) {
        // The write masks are stored with x in the highest bit; the loop reverses them so that bit
        // 0 is x.
        in.vec_mask |= bits(d3, 16 - c, 1) << c;
        in.sca_mask |= bits(d3, 20 - c, 1) << c;
    }
    // These ten bits overlap source 2 and its abs flag, so the target means something only for a
    // branch.
    in.branch_target = (bits(d0, 23, 1) << 9) | (bits(d2, 0, 6) << 3) | bits(d3, 29, 3);
    // Sources 0 and 2 straddle two words: source 0 has its upper 8 bits in d1 and its lower 9 in
    // d2.
    const uint32_t s0 = (bits(d1, 0, 8) << 9) | bits(d2, 23, 9);
    const uint32_t s1 = bits(d2, 6, 17);
    const uint32_t s2 = (bits(d2, 0, 6) << 11) | bits(d3, 21, 11);
    decode_source(s0, bits(d0, 21, 1), in.src[0]);
    decode_source(s1, bits(d0, 22, 1), in.src[1]);
    decode_source(s2, bits(d0, 23, 1), in.src[2]);
}

bool vp_is_branch(uint32_t op) {
    switch (op) {
    case VP_SCA_BRA:
    case VP_SCA_BRI:
    case VP_SCA_CAL:
    case VP_SCA_CLI:
    case VP_SCA_RET:
    case VP_SCA_BRB:
    case VP_SCA_CLB:
        return true;
    default:
        return false;
    }
}

const char* vp_cond_operator(uint32_t cond) {
    // The condition's bits stand for less (1), equal (2) and greater (4), so 6 is ">=". Neither 0
    // nor 7 compares anything, and both give an empty string.
    static const char* const ops[8] = {"", "<", "==", "<=", ">", "!=", ">=", ""};
    return ops[cond & 7];
}

const char* shader_vp_vector_name(uint32_t op) {
    return op < 32 ? kVectorNames[op] : "?";
}
const char* shader_vp_scalar_name(uint32_t op) {
    return op < 21 ? kScalarNames[op] : "?";
}

uint32_t shader_vp_length(const uint32_t* words, uint32_t length) {
    if (!words) return 0;
    // The length is in bytes, and the 64-bit sum keeps the test from wrapping near the top of the
    // range. A program without an end bit gives 0.
    for (uint32_t i = 0; uint64_t(i) * 16 + 16 <= length; i++)
        if (words[4 * i + 3] & 1) return i + 1;
    return 0;
}

int shader_vp_input_mask(const uint32_t* words, uint32_t length, uint64_t* out) {
    uint64_t mask = 0, exact = 1;
    for (uint32_t i = 0; words && uint64_t(i) * 16 + 16 <= length; i++) {
        VpInstr in;
        vp_decode(words + 4 * i, in);
        int reads = 0;
        // A vector half that writes nothing or is a NOP has no influence on the mask.
        if (in.vec_mask && in.vec_op) {
            int r = vector_reads(in.vec_op);
            if (r < 0)
                exact = 0;
            else
                reads |= r;
        }
        if (in.sca_mask) {
            int r = scalar_reads(in.sca_op);
            if (r < 0)
                exact = 0;
            else
                reads |= r;
        }
        for (int s = 0; s < 3; s++)
            if (((reads >> s) & 1) && in.src[s].type == VP_SRC_INPUT) mask |= 1u << in.input;
        if (in.end) {
            // Bit 32 marks an exact mask. One opcode with unknown reads is enough to report all 16
            // inputs without that bit.
            if (out) *out = exact ? mask | (uint64_t(1) << 32) : 0xFFFF;
            return int(i + 1);
        }
    }
    if (out) *out = 0xFFFF;
    return -1;
}

int shader_vp_const_mask(const uint32_t* words, uint32_t length, uint64_t out[8]) {
    for (int i = 0; i < 8; i++)
        out[i] = 0;
    for (uint32_t i = 0; words && uint64_t(i) * 16 + 16 <= length; i++) {
        VpInstr in;
        vp_decode(words + 4 * i, in);
        // Looks at all three sources whatever the opcode reads, so the mask can include a constant
        // that is not really used.
        bool reads_constant = false;
        for (int s = 0; s < 3; s++)
            reads_constant |= in.src[s].type == VP_SRC_CONST;
        if (reads_constant) {
            // An address register picks the constant at run time, so the scan gives up and marks
            // them all.
            if (in.relative) break;
            const uint32_t c = in.constant & 511;
            // Constant 70 sets bit 6 of out[1].
            out[c / 64] |= uint64_t(1) << (c % 64);
        }
        if (in.end) return 1;
    }
    // Reached through relative addressing or when no end bit was found; it overwrites the partial
    // mask.
    for (int i = 0; i < 8; i++)
        out[i] = ~uint64_t(0);
    return 0;
}
