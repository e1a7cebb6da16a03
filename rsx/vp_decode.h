#pragma once
// RSX vertex-program microcode: 16-byte instructions of four host-order words D0-D3.
#include <cstdint>

enum VpVectorOp : uint32_t {
    VP_VEC_NOP = 0,
    VP_VEC_MOV,
    VP_VEC_MUL,
    VP_VEC_ADD,
    VP_VEC_MAD,
    VP_VEC_DP3,
    VP_VEC_DPH,
    VP_VEC_DP4,
    VP_VEC_DST,
    VP_VEC_MIN,
    VP_VEC_MAX,
    VP_VEC_SLT,
    VP_VEC_SGE,
    VP_VEC_ARL,
    VP_VEC_FRC,
    VP_VEC_FLR,
    VP_VEC_SEQ,
    VP_VEC_SFL,
    VP_VEC_SGT,
    VP_VEC_SLE,
    VP_VEC_SNE,
    VP_VEC_STR,
    VP_VEC_SSG,
    VP_VEC_TXL = 25,
};

enum VpScalarOp : uint32_t {
    VP_SCA_NOP = 0,
    VP_SCA_MOV,
    VP_SCA_RCP,
    VP_SCA_RCC,
    VP_SCA_RSQ,
    VP_SCA_EXP,
    VP_SCA_LOG,
    VP_SCA_LIT,
    VP_SCA_BRA,
    VP_SCA_BRI,
    VP_SCA_CAL,
    VP_SCA_CLI,
    VP_SCA_RET,
    VP_SCA_LG2,
    VP_SCA_EX2,
    VP_SCA_SIN,
    VP_SCA_COS,
    VP_SCA_BRB,
    VP_SCA_CLB,
    VP_SCA_PSH,
    VP_SCA_POP,
};

enum VpSourceType : uint32_t { VP_SRC_TEMP = 1, VP_SRC_INPUT = 2, VP_SRC_CONST = 3 };

struct VpSource {
    uint32_t type;
    uint32_t temp;      // low five bits of the register field
    uint8_t swizzle[4]; // x, y, z, w: component 0-3
    bool negate;
    bool abs;
};

struct VpInstr {
    uint32_t d[4];
    uint32_t vec_op, sca_op;
    uint32_t vec_mask, sca_mask; // x = bit 0 .. w = bit 3
    uint32_t vec_temp;           // 63: none
    uint32_t sca_temp;           // 63: none
    uint32_t out_reg;            // 31: none
    bool vec_to_output;
    bool update_cc;
    uint32_t cc;   // condition register tested and updated
    uint32_t cond; // 0 false .. 7 true
    bool cond_test;
    uint8_t cond_swizzle[4]; // x, y, z, w
    uint32_t addr_reg;
    uint32_t addr_comp;
    bool relative;
    bool saturate;
    bool end;
    uint32_t input;
    uint32_t constant;
    uint32_t tex_unit;
    uint32_t branch_target; // before rebasing
    VpSource src[3];
};

void vp_decode(const uint32_t* words, VpInstr& out);
bool vp_is_branch(uint32_t sca_op);
// Comparison operator of condition 1-6 ("" otherwise).
const char* vp_cond_operator(uint32_t cond);
const char* shader_vp_vector_name(uint32_t op);
const char* shader_vp_scalar_name(uint32_t op);

// Instructions up to and including the first with the end bit; 0 when there is none.
uint32_t shader_vp_length(const uint32_t* words, uint32_t length);
// out = input mask | (exact << 32). Returns the instruction count at the end bit, -1 without one.
int shader_vp_input_mask(const uint32_t* words, uint32_t length, uint64_t* out);
// 1 with the set of directly read constants, 0 with all 512 bits set when a relative constant is
// read or no end bit is found.
int shader_vp_const_mask(const uint32_t* words, uint32_t length, uint64_t out[8]);
