#include "live_draw/vp_interpret.h"

#include <algorithm>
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

struct Machine {
    const float (*in)[4];
    const uint32_t (*c)[4];
    float r[LD_VP_TEMPS][4];
    float (*o)[4];
};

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

Vec per_component(const Vec& a, const Vec& b, float (*f)(float, float)) {
    Vec out;
    for (int i = 0; i < 4; i++)
        out.v[i] = f(a.v[i], b.v[i]);
    return out;
}

float test_lt(float a, float b) { return a < b ? 1.0f : 0.0f; }
float test_ge(float a, float b) { return a >= b ? 1.0f : 0.0f; }
float test_eq(float a, float b) { return a == b ? 1.0f : 0.0f; }
float test_gt(float a, float b) { return a > b ? 1.0f : 0.0f; }
float test_le(float a, float b) { return a <= b ? 1.0f : 0.0f; }
float test_ne(float a, float b) { return a != b ? 1.0f : 0.0f; }
float add(float a, float b) { return a + b; }
float min_of(float a, float b) { return std::fmin(a, b); }
float max_of(float a, float b) { return std::fmax(a, b); }
float frac(float a, float) { return a - std::floor(a); }
float floor_of(float a, float) { return std::floor(a); }
float sign_of(float a, float) { return a > 0.0f ? 1.0f : (a < 0.0f ? -1.0f : 0.0f); }

// The vector unit's value; false for an opcode not modelled.
bool vector_value(const Machine& m, const VpInstr& in, Vec* out) {
    const Vec a = read(m, in, in.src[0]);
    switch (in.vec_op) {
    case VP_VEC_MOV:
        *out = a;
        return true;
    case VP_VEC_FRC:
        *out = per_component(a, a, frac);
        return true;
    case VP_VEC_FLR:
        *out = per_component(a, a, floor_of);
        return true;
    case VP_VEC_SSG:
        *out = per_component(a, a, sign_of);
        return true;
    case VP_VEC_SFL:
        *out = splat(0.0f);
        return true;
    case VP_VEC_STR:
        *out = splat(1.0f);
        return true;
    case VP_VEC_ADD:
        *out = per_component(a, read(m, in, in.src[2]), add);
        return true;
    case VP_VEC_MAD: {
        const Vec b = read(m, in, in.src[1]), c = read(m, in, in.src[2]);
        for (int i = 0; i < 4; i++)
            out->v[i] = mul(a.v[i], b.v[i]) + c.v[i];
        return true;
    }
    default:
        break;
    }
    const Vec b = read(m, in, in.src[1]);
    switch (in.vec_op) {
    case VP_VEC_MUL:
        *out = per_component(a, b, mul);
        return true;
    case VP_VEC_DP3:
        *out = splat(dot(a, b, 3));
        return true;
    case VP_VEC_DPH:
        *out = splat(dot(a, b, 3) + b.v[3]);
        return true;
    case VP_VEC_DP4:
        *out = splat(dot(a, b, 4));
        return true;
    case VP_VEC_DST:
        *out = {{1.0f, a.v[1] * b.v[1], a.v[2], b.v[3]}};
        return true;
    case VP_VEC_MIN:
        *out = per_component(a, b, min_of);
        return true;
    case VP_VEC_MAX:
        *out = per_component(a, b, max_of);
        return true;
    case VP_VEC_SLT:
        *out = per_component(a, b, test_lt);
        return true;
    case VP_VEC_SGE:
        *out = per_component(a, b, test_ge);
        return true;
    case VP_VEC_SEQ:
        *out = per_component(a, b, test_eq);
        return true;
    case VP_VEC_SGT:
        *out = per_component(a, b, test_gt);
        return true;
    case VP_VEC_SLE:
        *out = per_component(a, b, test_le);
        return true;
    case VP_VEC_SNE:
        *out = per_component(a, b, test_ne);
        return true;
    default:
        return false;
    }
}

// The scalar unit's value, from source 2; false for an opcode not modelled (flow control among them).
bool scalar_value(const Machine& m, const VpInstr& in, Vec* out) {
    const Vec s = read(m, in, in.src[2]);
    const float x = s.v[0];
    switch (in.sca_op) {
    case VP_SCA_MOV:
        *out = splat(x);
        return true;
    case VP_SCA_RCP:
        *out = splat(1.0f / x);
        return true;
    case VP_SCA_RCC:
        *out = splat(std::clamp(1.0f / x, kRccLow, kRccHigh));
        return true;
    case VP_SCA_RSQ:
        *out = splat(1.0f / std::sqrt(std::fmax(std::fabs(x), kLogFloor)));
        return true;
    case VP_SCA_EXP:
    case VP_SCA_EX2:
        *out = splat(std::exp2(x));
        return true;
    case VP_SCA_LOG:
    case VP_SCA_LG2:
        *out = splat(std::log2(std::fmax(std::fabs(x), kLogFloor)));
        return true;
    case VP_SCA_LIT: {
        const float power = std::clamp(s.v[3], -kLitPower, kLitPower);
        const float spec = x > 0.0f ? std::exp2(power * std::log2(std::fmax(s.v[1], kLogFloor))) : 0.0f;
        *out = {{1.0f, std::fmax(x, 0.0f), spec, 1.0f}};
        return true;
    }
    case VP_SCA_SIN:
        *out = splat(std::sin(x));
        return true;
    case VP_SCA_COS:
        *out = splat(std::cos(x));
        return true;
    default:
        return false;
    }
}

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

bool reads_constant(const VpInstr& in) {
    for (const VpSource& s : in.src)
        if (s.type == VP_SRC_CONST) return true;
    return false;
}

// One instruction: both units read before either writes. False when it cannot be modelled.
bool step(Machine& m, const VpInstr& in) {
    if (in.cond_test && in.cond != kCondAlways) return false;
    if (in.relative && reads_constant(in)) return false;
    Vec v{}, s{};
    const bool vec_on = in.vec_op != VP_VEC_NOP, sca_on = in.sca_op != VP_SCA_NOP;
    if (vec_on && !vector_value(m, in, &v)) return false;
    if (sca_on && !scalar_value(m, in, &s)) return false;
    if (vec_on) {
        v = saturated(v, in.saturate);
        if (in.out_reg != kNoOutput && in.vec_to_output) write(m.o[in.out_reg & 15], v, in.vec_mask);
        if (in.vec_temp != kNoTemp) write(m.r[in.vec_temp % LD_VP_TEMPS], v, in.vec_mask);
    }
    if (sca_on) {
        s = saturated(s, in.saturate);
        if (in.out_reg != kNoOutput && !in.vec_to_output) write(m.o[in.out_reg & 15], s, in.sca_mask);
        if (in.sca_temp != kNoTemp) write(m.r[in.sca_temp % LD_VP_TEMPS], s, in.sca_mask);
    }
    return true;
}

} // namespace

LdVpRun ld_vp_interpret(const uint32_t (*ucode)[4], uint32_t start, const float (*inputs)[4],
                        const uint32_t (*constants)[4], float (*outputs)[4]) {
    if (start >= RSX_VP_INSTRUCTIONS) return LD_VP_UNSUPPORTED;
    Machine m{inputs, constants, {}, outputs};
    for (uint32_t i = 0; i < LD_VP_OUTPUTS; i++) {
        m.o[i][0] = m.o[i][1] = m.o[i][2] = 0.0f;
        m.o[i][3] = 1.0f;
    }
    const uint32_t limit = std::min(RSX_VP_INSTRUCTIONS - 1 - start, LD_VP_RUN_LIMIT - 1) + 1;
    for (uint32_t i = 0; i < limit; i++) {
        VpInstr in;
        vp_decode(ucode[start + i], in);
        if (!step(m, in)) return LD_VP_UNSUPPORTED;
        if (in.end) return LD_VP_RAN;
    }
    return LD_VP_UNSUPPORTED;
}
