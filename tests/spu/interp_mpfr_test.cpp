// The SPU's arithmetic against MPFR on random operands: single precision at 24 fp_bits rounded toward
// zero with the SPU's flush and saturation applied here, and the software fused multiply-add at
// 53 fp_bits rounded to nearest.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cstring>
#include <random>

#include "spu/interp/dp_float.h"
#include "spu/interp/fp_bits.h"
#include "spu/interp/sp_float.h"

namespace {

constexpr mpfr_prec_t kExact = 1200;  // holds every sum of two products of SPU singles exactly

struct Mp {
    mpfr_t v;
    explicit Mp(mpfr_prec_t p = kExact) { mpfr_init2(v, p); }
    ~Mp() { mpfr_clear(v); }
};

// The value of an SPU single: exponent 0 is zero, 255 an ordinary exponent.
void set_single(mpfr_t out, uint32_t x) {
    uint32_t e = (x >> 23) & 0xFF;
    if (e == 0) {
        mpfr_set_zero(out, 1);
        return;
    }
    mpfr_set_ui_2exp(out, (x & 0x7FFFFF) | 0x800000, static_cast<mpfr_exp_t>(e) - 150, MPFR_RNDN);
    if (x & 0x80000000u) mpfr_neg(out, out, MPFR_RNDN);
}

// The SPU's result word of an exact value.
uint32_t to_single(const mpfr_t exact) {
    if (mpfr_zero_p(exact)) return 0;
    Mp r(24);
    mpfr_set(r.v, exact, MPFR_RNDZ);
    uint32_t sign = mpfr_sgn(r.v) < 0 ? 0x80000000u : 0;
    long e = mpfr_get_exp(r.v) + 126;  // the value lies in [2^(exp-1), 2^exp)
    if (e >= 256) return sign | 0x7FFFFFFF;
    if (e <= 0) return 0;
    mpfr_abs(r.v, r.v, MPFR_RNDN);
    mpfr_mul_2si(r.v, r.v, 24 - mpfr_get_exp(r.v), MPFR_RNDN);
    uint32_t m = static_cast<uint32_t>(mpfr_get_ui(r.v, MPFR_RNDN));
    return sign | static_cast<uint32_t>(e) << 23 | (m & 0x7FFFFF);
}

uint32_t random_near_single(std::mt19937& g, uint32_t center) {
    uint32_t sign = g() & 0x80000000u, frac = g() & 0x7FFFFF;
    uint32_t e = g() % 6 == 0 ? g() % 256 : (center + g() % 64 - 32) & 0xFF;
    return sign | e << 23 | frac;
}

enum Op { FA, FS, FM, FMA, FMS, FNMS };

uint32_t reference(Op op, uint32_t a, uint32_t b, uint32_t c) {
    Mp x, y, z, p, r;
    set_single(x.v, a);
    set_single(y.v, b);
    set_single(z.v, c);
    switch (op) {
    case FA: mpfr_add(r.v, x.v, y.v, MPFR_RNDN); break;
    case FS: mpfr_sub(r.v, x.v, y.v, MPFR_RNDN); break;
    case FM: mpfr_mul(r.v, x.v, y.v, MPFR_RNDN); break;
    case FMA: mpfr_fma(r.v, x.v, y.v, z.v, MPFR_RNDN); break;
    case FMS: mpfr_fms(r.v, x.v, y.v, z.v, MPFR_RNDN); break;
    case FNMS:
        mpfr_mul(p.v, x.v, y.v, MPFR_RNDN);
        mpfr_sub(r.v, z.v, p.v, MPFR_RNDN);
        break;
    }
    return to_single(r.v);
}

uint32_t spu(Op op, uint32_t a, uint32_t b, uint32_t c) {
    SpuReg x{a, a, a, a}, y{b, b, b, b}, z{c, c, c, c};
    switch (op) {
    case FA: return spu_sp_fa(x, y)[0];
    case FS: return spu_sp_fs(x, y)[0];
    case FM: return spu_sp_fm(x, y)[0];
    case FMA: return spu_sp_madd(x, y, z, SPU_SP_FMA)[0];
    case FMS: return spu_sp_madd(x, y, z, SPU_SP_FMS)[0];
    default: return spu_sp_madd(x, y, z, SPU_SP_FNMS)[0];
    }
}

TEST(SpuArithmeticMpfr, SinglePrecisionRoundsTowardZeroAt24Bits) {
    std::mt19937 g(161);
    for (int i = 0; i < 60000; i++) {
        uint32_t center = g() % 256;
        uint32_t a = random_near_single(g, center), b = random_near_single(g, center),
                 c = random_near_single(g, center * 2);
        for (Op op : {FA, FS, FM, FMA, FMS, FNMS})
            ASSERT_EQ(spu(op, a, b, c), reference(op, a, b, c))
                << "op " << op << std::hex << " a=" << a << " b=" << b << " c=" << c;
    }
}

// a * b + c at 53 fp_bits, rounded once to nearest, with the double format's denormals and overflow.
double reference_fma(double a, double b, double c) {
    mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    Mp x(53), y(53), z(53), r(53);
    mpfr_set_d(x.v, a, MPFR_RNDN);
    mpfr_set_d(y.v, b, MPFR_RNDN);
    mpfr_set_d(z.v, c, MPFR_RNDN);
    int t = mpfr_fma(r.v, x.v, y.v, z.v, MPFR_RNDN);
    t = mpfr_subnormalize(r.v, t, MPFR_RNDN);
    double d = mpfr_get_d(r.v, MPFR_RNDN);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    return d;
}

TEST(SpuArithmeticMpfr, SoftwareFusedMultiplyAddRoundsOnceAt53Bits) {
    std::mt19937_64 g(162);
    for (int i = 0; i < 100000; i++) {
        auto pick = [&g](int center) {
            uint64_t e = g() % 8 == 0 ? g() % 2047 : static_cast<uint64_t>((center + static_cast<int>(g() % 100) - 50) & 0x7FF);
            if (e == 2047) e = 2046;
            uint64_t b = (g() & 0x800FFFFFFFFFFFFFull) | e << 52;
            return fp_double(b);
        };
        int center = static_cast<int>(g() % 2046);
        double a = pick(center), b = pick(2046 - center), c = pick(1023 + static_cast<int>(g() % 200) - 100);
        ASSERT_EQ(fp_bits(soft_fma(a, b, c)), fp_bits(reference_fma(a, b, c)))
            << std::hexfloat << a << " " << b << " " << c;
    }
}

} // namespace
