/*
 * Unpacks fragment-program bytes into FpInstr fields and walks a program to find its embedded
 * constants. Words are read through shader_fp_word, so the swapped halves are undone in one place
 * and the bit positions below refer to the restored word. Decoding touches only the caller's
 * output; the one piece of shared state is an atomic count that fp_read_constant raises when it
 * replaces a component.
 */
#include "rsx/fp_decode.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "rsx/shader_types.h"

namespace {

std::atomic<uint64_t> g_sanitized{0};

const char* const kOpcodeNames[63] = {
    "NOP", "MOV", "MUL", "ADD", "MAD", "DP3", "DP4", "DST",   "MIN", "MAX",   "SLT",   "SGE", "SLE",
    "SGT", "SNE", "SEQ", "FRC", "FLR", "KIL", "?",   "?",     "DDX", "DDY",   "TEX",   "TXP", "TXD",
    "RCP", "RSQ", "EX2", "LG2", "LIT", "LRP", "STR", "SFL",   "COS", "SIN",   "?",     "?",   "POW",
    "?",   "?",   "?",   "?",   "?",   "?",   "?",   "DP2A",  "TXL", "?",     "TXB",   "?",   "?",
    "?",   "?",   "RFL", "?",   "DP2", "NRM", "DIV", "DIVSQ", "LIF", "FENCT", "FENCB",
};

// The absolute-value bit is not in the same place for every source, so it is cleared here and
// fp_decode fills it in for sources 0 and 1.
void decode_source(uint32_t w, FpSource& s) {
    s.type = w & 3;
    s.index = (w >> 2) & 63;
    s.half = (w >> 8) & 1;
    for (int c = 0; c < 4; c++)
        s.swizzle[c] = uint8_t((w >> (9 + 2 * c)) & 3);
    s.negate = (w >> 17) & 1;
    s.abs = false;
}

} // namespace

// Bytes 01 02 03 04 give 0x03040102. Assembling from single bytes works at any alignment and on
// any host byte order.
uint32_t shader_fp_word(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[0]) << 8) | b[1];
}

const char* shader_fp_opcode_name(uint32_t opcode) {
    return opcode < 63 ? kOpcodeNames[opcode] : "?";
}

void fp_decode(const uint8_t* p, FpInstr& in) {
    for (int i = 0; i < 4; i++)
        in.word[i] = shader_fp_word(p + 4 * i);
    const uint32_t w0 = in.word[0], w1 = in.word[1], w2 = in.word[2];
    in.end = w0 & 1;
    in.dst_index = (w0 >> 1) & 63;
    in.dst_half = (w0 >> 7) & 1;
    in.set_cc = (w0 >> 8) & 1;
    in.mask = (w0 >> 9) & 15;
    // An empty mask means all four components, so the text writer never prints a bare "." without
    // letters.
    if (in.mask == 0) in.mask = 15;
    in.tex_unit = (w0 >> 17) & 15;
    in.second_page = w2 >> 31;
    // Low bits 2 with the page bit set give 0x42, FP_IFE; without it they stay 2, FP_MUL.
    in.opcode = ((w0 >> 24) & 63) | (in.second_page ? 0x40 : 0);
    in.no_dst = (w0 >> 30) & 1;
    in.saturate = w0 >> 31;
    in.cond = (w1 >> 18) & 7;
    for (int c = 0; c < 4; c++)
        in.cond_swizzle[c] = uint8_t((w1 >> (21 + 2 * c)) & 3);
    in.cc_update = (w1 >> 30) & 1;
    in.cc_test = w1 >> 31;
    in.scale = (w2 >> 28) & 7;
    for (int i = 0; i < 3; i++)
        decode_source(in.word[1 + i], in.src[i]);
    // Has to follow the loop above, since decode_source resets abs.
    in.src[0].abs = (w1 >> 29) & 1;
    in.src[1].abs = (w2 >> 18) & 1;
}

bool fp_reads_constant(const uint8_t* p) {
    if (fp_is_second_page(p)) return false;
    for (int i = 1; i < 4; i++)
        if ((shader_fp_word(p + 4 * i) & 3) == FP_SRC_CONST) return true;
    return false;
}

const char* fp_cond_operator(uint32_t cond) {
    switch (cond) {
    case FP_COND_EQ | FP_COND_GT:
        return ">=";
    case FP_COND_LT | FP_COND_EQ:
        return "<=";
    case FP_COND_LT | FP_COND_GT:
        return "!=";
    case FP_COND_GT:
        return ">";
    case FP_COND_LT:
        return "<";
    case FP_COND_EQ:
        return "==";
    default:
        return "";
    }
}

void fp_read_constant(const uint8_t* p, float out[4]) {
    uint64_t replaced = 0;
    for (int c = 0; c < 4; c++) {
        uint32_t bits = shader_fp_word(p + 4 * c);
        float f;
        std::memcpy(&f, &bits, 4);
        // Infinities fail the magnitude test; NaN needs its own test because every ordered
        // comparison with it is false.
        if (std::isnan(f) || std::fabs(f) > 3.0e38f) {
            f = 0.0f;
            replaced++;
        }
        out[c] = f;
    }
    if (replaced) g_sanitized.fetch_add(replaced, std::memory_order_relaxed);
}

uint64_t shader_fp_sanitized_count() {
    return g_sanitized.load(std::memory_order_relaxed);
}

uint32_t shader_fp_constants(const void* ucode, uint32_t length, FpConstantTable* table) {
    const uint8_t* p = static_cast<const uint8_t*>(ucode);
    if (!p) return kShaderFail;
    uint32_t count = 0;
    for (uint32_t off = 0;;) {
        // The sum is 64-bit so that an offset near the top of the range cannot wrap and pass.
        if (uint64_t(off) + 16 > length) return kShaderFail;
        const uint8_t* in = p + off;
        off += 16;
        if (fp_reads_constant(in)) {
            if (uint64_t(off) + 16 > length || count == kFpMaxConstants) return kShaderFail;
            float c[4];
            fp_read_constant(p + off, c);
            if (table) std::memcpy(table->values[count], c, sizeof c);
            count++;
            off += 16;
        }
        // Tested after the constant, so a constant belonging to the end instruction is still
        // counted.
        if (fp_is_end(in)) break;
    }
    // Set only on success; after a failure the table may hold new values beside an old count.
    if (table) table->count = count;
    return count;
}
