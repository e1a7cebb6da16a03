/*
 * Executes a vertex program one instruction at a time on a small register machine. ld_vp_interpret
 * sets the outputs to their defaults, then decodes and steps until an end bit, the instruction
 * limit or something unsupported. Each step looks up the vector and scalar operations in two
 * constant tables, gathers operands through read, and sends results through saturated and write to
 * outputs or temporaries. A null table entry means the opcode is refused, so adding an opcode
 * means adding its entry to the table.
 */
#include "live_draw/vp_interpret.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "rsx/vp_decode.h"

namespace {

constexpr uint32_t kNoTemp = 63, kNoOutput = 31, kCondAlways = 7;
constexpr float kRccLow = 5.42101e-20f, kRccHigh = 1.884467e19f;
constexpr float kLogFloor = 1e-10f, kLitPower = 127.996f;

struct Vec {
    float v[4];
};

// Zero times anything, infinity included, is zero, as in the translated shader.
float mul(float a, float b) {
    return (a == 0.0f || b == 0.0f) ? 0.0f : a * b;
}

Vec splat(float x) {
    return {{x, x, x, x}};
}

// State of one run: inputs, constants and outputs point at the caller's arrays, and only the
// temporaries live here. Constants stay as raw words and become floats when read copies their
// bits.
struct Machine {
    const float (*in)[4];
    const uint32_t (*c)[4];
    float r[LD_VP_TEMPS][4];
    float (*o)[4];
};

// Fetches one operand: pick the register, then swizzle, then absolute value, then negation. That
// order matters: with both modifiers set, -3 becomes 3 and then -3. The input and constant numbers
// belong to the instruction, not the source, so all its sources of one kind share a register and
// differ only in swizzle and sign.
Vec read(const Machine& m, const VpInstr& in, const VpSource& s) {
    Vec raw{};
    switch (s.type) {
    case VP_SRC_INPUT:
        std::memcpy(raw.v, m.in[in.input & 15], sizeof raw.v);
        break;
    case VP_SRC_CONST:
        std::memcpy(raw.v, m.c[in.constant & 511], sizeof raw.v);
        break;
    default: // type 0 is undefined: a temporary, as the translator reads it
        std::memcpy(raw.v, m.r[s.temp % LD_VP_TEMPS], sizeof raw.v);
        break;
    }
    Vec out;
    for (int i = 0; i < 4; i++) {
        float x = raw.v[s.swizzle[i] & 3];
        if (s.abs) x = std::fabs(x);
        out.v[i] = s.negate ? -x : x;
    }
    return out;
}

float dot(const Vec& a, const Vec& b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++)
        sum += mul(a.v[i], b.v[i]);
    return sum;
}

// Applies f to each component pair; one-operand opcodes pass the same vector twice and ignore the
// second value.
Vec each(const Vec& a, const Vec& b, float (*f)(float, float)) {
    Vec out;
    for (int i = 0; i < 4; i++)
        out.v[i] = f(a.v[i], b.v[i]);
    return out;
}
float flag(bool x) {
    return x ? 1.0f : 0.0f;
}

// The vector unit's opcodes over their sources a, b, c (ADD reads a and c); null: not modelled.
using VectorOp = Vec (*)(const Vec& a, const Vec& b, const Vec& c);
constexpr uint32_t kOpcodes = 32;
constexpr std::array<VectorOp, kOpcodes> make_vector_ops() {
    std::array<VectorOp, kOpcodes> t{};
    t[VP_VEC_MOV] = [](const Vec& a, const Vec&, const Vec&) { return a; };
    t[VP_VEC_MUL] = [](const Vec& a, const Vec& b, const Vec&) { return each(a, b, mul); };
    t[VP_VEC_ADD] = [](const Vec& a, const Vec&, const Vec& c) {
        return each(a, c, [](float x, float y) { return x + y; });
    };
    t[VP_VEC_MAD] = [](const Vec& a, const Vec& b, const Vec& c) {
        Vec out;
        for (int i = 0; i < 4; i++)
            out.v[i] = mul(a.v[i], b.v[i]) + c.v[i];
        return out;
    };
    t[VP_VEC_DP3] = [](const Vec& a, const Vec& b, const Vec&) { return splat(dot(a, b, 3)); };
    // Treats the first operand's w as 1, which is why b's w is added without a product.
    t[VP_VEC_DPH] = [](const Vec& a, const Vec& b, const Vec&) { return splat(dot(a, b, 3) + b.v[3]); };
    t[VP_VEC_DP4] = [](const Vec& a, const Vec& b, const Vec&) { return splat(dot(a, b, 4)); };
    t[VP_VEC_DST] = [](const Vec& a, const Vec& b, const Vec&) {
        return Vec{{1.0f, a.v[1] * b.v[1], a.v[2], b.v[3]}};
    };
    t[VP_VEC_MIN] = [](const Vec& a, const Vec& b, const Vec&) {
        // fmin and fmax return the other operand when one is NaN, unlike a plain comparison, whose
        // result would depend on operand order.
        return each(a, b, [](float x, float y) { return std::fmin(x, y); });
    };
    t[VP_VEC_MAX] = [](const Vec& a, const Vec& b, const Vec&) {
        return each(a, b, [](float x, float y) { return std::fmax(x, y); });
    };
    t[VP_VEC_SLT] = [](const Vec& a, const Vec& b, const Vec&) {
        return each(a, b, [](float x, float y) { return flag(x < y); });
    };
    t[VP_VEC_SGE] = [](const Vec& a, const Vec& b, const Vec&) {
        return each(a, b, [](float x, float y) { return flag(x >= y); });
    };
    t[VP_VEC_SEQ] = [](const Vec& a, const Vec& b, const Vec&) {
        return each(a, b, [](float x, float y) { return flag(x == y); });
    };
    t[VP_VEC_SGT] = [](const Vec& a, const Vec& b, const Vec&) {
        return each(a, b, [](float x, float y) { return flag(x > y); });
    };
    t[VP_VEC_SLE] = [](const Vec& a, const Vec& b, const Vec&) {
        return each(a, b, [](float x, float y) { return flag(x <= y); });
    };
    t[VP_VEC_SNE] = [](const Vec& a, const Vec& b, const Vec&) {
        return each(a, b, [](float x, float y) { return flag(x != y); });
    };
    t[VP_VEC_FRC] = [](const Vec& a, const Vec&, const Vec&) {
        // Subtracting the floor keeps negative input positive: -0.25 gives 0.75.
        return each(a, a, [](float x, float) { return x - std::floor(x); });
    };
    t[VP_VEC_FLR] = [](const Vec& a, const Vec&, const Vec&) {
        return each(a, a, [](float x, float) { return std::floor(x); });
    };
    t[VP_VEC_SFL] = [](const Vec&, const Vec&, const Vec&) { return splat(0.0f); };
    t[VP_VEC_STR] = [](const Vec&, const Vec&, const Vec&) { return splat(1.0f); };
    t[VP_VEC_SSG] = [](const Vec& a, const Vec&, const Vec&) {
        // Gives 1, 0 or -1; NaN fails both comparisons and gives 0.
        return each(a, a, [](float x, float) { return flag(x > 0.0f) - flag(x < 0.0f); });
    };
    return t;
}
constexpr std::array<VectorOp, kOpcodes> kVectorOps = make_vector_ops();

// The scalar unit's opcodes over source 2 (its x, and for LIT y and w); null: not modelled, flow
// control among them.
using ScalarOp = Vec (*)(const Vec& s);
constexpr std::array<ScalarOp, kOpcodes> make_scalar_ops() {
    std::array<ScalarOp, kOpcodes> t{};
    t[VP_SCA_MOV] = [](const Vec& s) { return splat(s.v[0]); };
    t[VP_SCA_RCP] = [](const Vec& s) { return splat(1.0f / s.v[0]); };
    t[VP_SCA_RCC] = [](const Vec& s) { return splat(std::clamp(1.0f / s.v[0], kRccLow, kRccHigh)); };
    t[VP_SCA_RSQ] = [](const Vec& s) {
        // The magnitude is taken first, so -4 gives 0.5, and the floor keeps zero finite: 1 /
        // sqrt(1e-10) is about 100000.
        return splat(1.0f / std::sqrt(std::fmax(std::fabs(s.v[0]), kLogFloor)));
    };
    t[VP_SCA_EXP] = t[VP_SCA_EX2] = [](const Vec& s) { return splat(std::exp2(s.v[0])); };
    t[VP_SCA_LOG] = t[VP_SCA_LG2] = [](const Vec& s) {
        return splat(std::log2(std::fmax(std::fabs(s.v[0]), kLogFloor)));
    };
    t[VP_SCA_LIT] = [](const Vec& s) {
        // The specular term is y to the power w, computed as exp2(w * log2(y)): x 1, y 0.5 and w 2
        // give exp2(-2), or 0.25. The floor on y keeps log2 finite, and x at or below zero gives
        // no specular.
        const float power = std::clamp(s.v[3], -kLitPower, kLitPower);
        const float specular = s.v[0] > 0.0f ? std::exp2(power * std::log2(std::fmax(s.v[1], kLogFloor))) : 0.0f;
        return Vec{{1.0f, std::fmax(s.v[0], 0.0f), specular, 1.0f}};
    };
    t[VP_SCA_SIN] = [](const Vec& s) { return splat(std::sin(s.v[0])); };
    t[VP_SCA_COS] = [](const Vec& s) { return splat(std::cos(s.v[0])); };
    return t;
}
constexpr std::array<ScalarOp, kOpcodes> kScalarOps = make_scalar_ops();

// Bit 0 of the mask is x and bit 3 is w; components whose bit is clear keep their old value, so
// mask 5 changes x and z only.
void write(float* reg, const Vec& v, uint32_t mask) {
    for (int i = 0; i < 4; i++)
        if ((mask >> i) & 1) reg[i] = v.v[i];
}

Vec saturated(Vec v, bool on) {
    if (on)
        for (float& x : v.v)
            x = std::clamp(x, 0.0f, 1.0f);
    return v;
}

// Looks at every source slot, including ones the opcode ignores, so a relative instruction may be
// refused although the constant would not matter.
bool reads_constant(const VpInstr& in) {
    for (const VpSource& s : in.src)
        if (s.type == VP_SRC_CONST) return true;
    return false;
}

// One instruction: both units read before either writes. False when it cannot be modelled.
bool step(Machine& m, const VpInstr& in) {
    // A condition test is acceptable only in the form that passes for all values, since no
    // condition register is kept.
    if (in.cond_test && in.cond != kCondAlways) return false;
    if (in.relative && reads_constant(in)) return false;
    Vec v{}, s{};
    const bool vec_on = in.vec_op != VP_VEC_NOP, sca_on = in.sca_op != VP_SCA_NOP;
    const VectorOp vf = kVectorOps[in.vec_op % kOpcodes];
    const ScalarOp sf = kScalarOps[in.sca_op % kOpcodes];
    // Both units are checked before anything is written, so a refused instruction changes no
    // register.
    if ((vec_on && !vf) || (sca_on && !sf)) return false;
    if (vec_on) v = vf(read(m, in, in.src[0]), read(m, in, in.src[1]), read(m, in, in.src[2]));
    if (sca_on) s = sf(read(m, in, in.src[2]));
    if (vec_on) {
        v = saturated(v, in.saturate);
        // vec_to_output decides which unit owns the output register; a unit may write its
        // temporary as well.
        if (in.out_reg != kNoOutput && in.vec_to_output) write(m.o[in.out_reg & 15], v, in.vec_mask);
        if (in.vec_temp != kNoTemp) write(m.r[in.vec_temp % LD_VP_TEMPS], v, in.vec_mask);
    }
    if (sca_on) {
        s = saturated(s, in.saturate);
        if (in.out_reg != kNoOutput && !in.vec_to_output) write(m.o[in.out_reg & 15], s, in.sca_mask);
        // When both units target the same temporary, this later write wins in the components both
        // masks share.
        if (in.sca_temp != kNoTemp) write(m.r[in.sca_temp % LD_VP_TEMPS], s, in.sca_mask);
    }
    return true;
}

} // namespace

LdVpRun ld_vp_interpret(const uint32_t (*ucode)[4], uint32_t start, const float (*inputs)[4],
                        const uint32_t (*constants)[4], float (*outputs)[4]) {
    // This return comes before the outputs are set, so they keep the caller's values.
    if (start >= RSX_VP_INSTRUCTIONS) return LD_VP_UNSUPPORTED;
    Machine m{inputs, constants, {}, outputs};
    for (uint32_t i = 0; i < LD_VP_OUTPUTS; i++) {
        m.o[i][0] = m.o[i][1] = m.o[i][2] = 0.0f;
        m.o[i][3] = 1.0f;
    }
    // Keeps the loop inside both the store and the run limit: with 544 slots, start 0 allows
    // min(543, 511) + 1 = 512 instructions and start 540 allows 4.
    const uint32_t limit = std::min(RSX_VP_INSTRUCTIONS - 1 - start, LD_VP_RUN_LIMIT - 1) + 1;
    for (uint32_t i = 0; i < limit; i++) {
        VpInstr in;
        vp_decode(ucode[start + i], in);
        if (!step(m, in)) return LD_VP_UNSUPPORTED;
        // Tested after the step, because the instruction carrying the end bit still has to take
        // effect.
        if (in.end) return LD_VP_RAN;
    }
    // As with a refusal in the middle of a run, the outputs may already hold partial results, so
    // only LD_VP_RAN makes them usable.
    return LD_VP_UNSUPPORTED;
}
