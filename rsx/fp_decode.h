#pragma once
// RSX fragment-program microcode: 16-byte instructions of four half-exchanged words, each
// optionally followed by a 16-byte constant.
#include <cstdint>

// A fragment-program word as the RSX sees it: memory bytes b0 b1 b2 b3 form (b2 b3 b0 b1).
uint32_t shader_fp_word(const void* p);
const char* shader_fp_opcode_name(uint32_t opcode);

enum FpOpcode : uint32_t {
    FP_NOP = 0,
    FP_MOV,
    FP_MUL,
    FP_ADD,
    FP_MAD,
    FP_DP3,
    FP_DP4,
    FP_DST,
    FP_MIN,
    FP_MAX,
    FP_SLT,
    FP_SGE,
    FP_SLE,
    FP_SGT,
    FP_SNE,
    FP_SEQ,
    FP_FRC,
    FP_FLR,
    FP_KIL,
    FP_DDX = 21,
    FP_DDY,
    FP_TEX,
    FP_TXP,
    FP_TXD,
    FP_RCP,
    FP_RSQ,
    FP_EX2,
    FP_LG2,
    FP_LIT,
    FP_LRP,
    FP_STR,
    FP_SFL,
    FP_COS,
    FP_SIN,
    FP_POW = 38,
    FP_DP2A = 46,
    FP_TXL = 47,
    FP_TXB = 49,
    FP_RFL = 54,
    FP_DP2 = 56,
    FP_NRM,
    FP_DIV,
    FP_DIVSQ,
    FP_LIF,
    FP_FENCT,
    FP_FENCB,
    FP_BRK = 0x40,
    FP_CAL,
    FP_IFE,
    FP_LOOP,
    FP_REP,
    FP_RET,
};

enum FpSourceType : uint32_t { FP_SRC_TEMP = 0, FP_SRC_INPUT = 1, FP_SRC_CONST = 2 };

struct FpSource {
    uint32_t type;
    uint32_t index;
    bool half;
    uint8_t swizzle[4];
    bool negate;
    bool abs;
};

struct FpInstr {
    uint32_t word[4];
    uint32_t opcode; // 0x40 + low bits on the second (flow-control) page
    bool end;
    bool second_page;
    uint32_t dst_index;
    bool dst_half;
    bool no_dst;
    bool saturate;
    bool set_cc;
    uint32_t mask; // x = bit 0 .. w = bit 3; never 0
    uint32_t tex_unit;
    uint32_t cond; // bits: 1 less, 2 equal, 4 greater
    uint8_t cond_swizzle[4];
    uint32_t cc_update; // condition register updated by set_cc
    uint32_t cc_test;   // condition register tested by cond
    uint32_t scale;
    FpSource src[3];
};

constexpr uint32_t FP_COND_LT = 1, FP_COND_EQ = 2, FP_COND_GT = 4, FP_COND_TR = 7, FP_COND_FL = 0;

void fp_decode(const uint8_t* p, FpInstr& out);

inline bool fp_is_end(const uint8_t* p) {
    return shader_fp_word(p) & 1;
}
inline bool fp_is_second_page(const uint8_t* p) {
    return shader_fp_word(p + 8) >> 31;
}
// True when an embedded constant follows the instruction: any of its three sources reads one.
// Flow-control instructions never carry one: their source words hold offsets and counts.
bool fp_reads_constant(const uint8_t* p);

// Comparison operator for a partial execution condition ("" for TR/FL).
const char* fp_cond_operator(uint32_t cond);

// Reads a float4 constant, replacing magnitudes above 3.0e38 and NaNs by 0 (counted).
void fp_read_constant(const uint8_t* p, float out[4]);
// Process-wide count of constant components replaced by fp_read_constant.
uint64_t shader_fp_sanitized_count();

// Walks the embedded constants of a program. Fills `table` when non-null. Returns the count at the end
// instruction, or 0xFFFFFFFF when there is no end within the length, a constant runs past it, or there are
// more than 2048.
struct FpConstantTable;
uint32_t shader_fp_constants(const void* ucode, uint32_t length, FpConstantTable* table);
