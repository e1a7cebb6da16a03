#pragma once
// A small assembler for RSX fragment and vertex programs, for building test programs.
#include <cstdint>
#include <initializer_list>
#include <vector>

// ---- fragment programs ----

struct FpSrc {
    uint32_t type = 0; // 0 temporary, 1 input, 2 constant
    uint32_t index = 0;
    bool half = false;
    const char* swizzle = "xyzw";
    bool neg = false;
    bool abs = false;
};

inline FpSrc fr(uint32_t i) {
    return FpSrc{0, i};
}
inline FpSrc fh(uint32_t i) {
    return FpSrc{0, i, true};
}
inline FpSrc fin(uint32_t i) {
    return FpSrc{1, i};
}
inline FpSrc fconst() {
    return FpSrc{2, 0};
}
inline FpSrc neg(FpSrc s) {
    return s.neg = true, s;
}
inline FpSrc abs_(FpSrc s) {
    return s.abs = true, s;
}
inline FpSrc swz(FpSrc s, const char* w) {
    return s.swizzle = w, s;
}

struct FpOp {
    uint32_t opcode = 1; // 0x40+ for the flow-control page
    uint32_t dst = 0;
    bool dst_half = false;
    bool no_dst = false;
    bool saturate = false;
    bool set_cc = false;
    uint32_t cc_update = 0;
    const char* mask = ""; // "" leaves all mask bits clear
    uint32_t unit = 0;
    uint32_t cond = 7; // 1 less, 2 equal, 4 greater
    const char* cond_swizzle = "xyzw";
    uint32_t cc_test = 0;
    uint32_t scale = 0;
    FpSrc src[3] = {};
    float constant[4] = {0, 0, 0, 0};
    bool end = false;
    // Second page: raw words 2 and 3 (offsets, loop counts).
    uint32_t w2 = 0, w3 = 0;
};

FpOp fp_op(uint32_t opcode, uint32_t dst, std::initializer_list<FpSrc> srcs);
FpOp fp_ife(uint32_t cond, uint32_t else_offset, uint32_t end_offset);
FpOp fp_loop(uint32_t opcode, uint32_t start, uint32_t end_count, uint32_t step, uint32_t end_offset);
FpOp fp_flow(uint32_t opcode, uint32_t cond);

// Encodes the program with the end bit on the last instruction (unless `no_end`), each
// instruction that reads a constant followed by its 16 bytes.
std::vector<uint8_t> fp_assemble(const std::vector<FpOp>& ops, bool no_end = false);
// Bytes of one half-exchanged word.
void fp_put_word(uint8_t* p, uint32_t w);

// ---- vertex programs ----

struct VpSrc {
    uint32_t type = 1; // 1 temporary, 2 input, 3 constant
    uint32_t temp = 0;
    const char* swizzle = "xyzw";
    bool neg = false;
};

inline VpSrc vr(uint32_t i) {
    return VpSrc{1, i};
}
inline VpSrc vin() {
    return VpSrc{2, 0};
}
inline VpSrc vconst() {
    return VpSrc{3, 0};
}
inline VpSrc vneg(VpSrc s) {
    return s.neg = true, s;
}
inline VpSrc vswz(VpSrc s, const char* w) {
    return s.swizzle = w, s;
}

struct VpOp {
    uint32_t vec_op = 0, sca_op = 0;
    const char* vec_mask = "";
    const char* sca_mask = "";
    uint32_t vec_temp = 63, sca_temp = 63, out_reg = 31;
    bool vec_to_output = false;
    bool update_cc = false;
    uint32_t cc = 0;
    uint32_t cond = 7;
    bool cond_test = false;
    const char* cond_swizzle = "xyzw";
    uint32_t addr_reg = 0, addr_comp = 0;
    bool relative = false;
    bool saturate = false;
    bool abs[3] = {false, false, false};
    uint32_t input = 0, constant = 0, tex_unit = 0;
    int target = -1; // branch target (10 bits)
    VpSrc src[3] = {};
};

// Vector op writing temporary `temp` (63: none) or, with out >= 0, output register `out`.
VpOp vp_vec(uint32_t op, const char* mask, uint32_t temp, std::initializer_list<VpSrc> srcs, int out = -1);
VpOp vp_sca(uint32_t op, const char* mask, uint32_t temp, VpSrc src2, int out = -1);
VpOp vp_branch(uint32_t op, int target, uint32_t cond = 7);

std::vector<uint32_t> vp_assemble(const std::vector<VpOp>& ops, bool no_end = false);
