#include "spu/interp/sp_float.h"

#include <cstring>

#include "spu/interp/dp_float.h"

SpuSpTier spu_sp_tier = SPU_SP_TIER_ALL;

namespace {

constexpr uint32_t kSign = 0x80000000u;
constexpr uint32_t kMagnitude = 0x7FFFFFFFu;
constexpr uint32_t kFraction = 0x7FFFFF;
constexpr uint32_t kImplicit = 0x800000;
constexpr uint32_t kOnes = 0xFFFFFFFFu;
constexpr int kExpBias = 150;        // value = significand * 2^(e - 150)
constexpr int kMaxExpDiff = 29;      // a double holds such a sum exactly
constexpr int kFarApart = 80;        // the smaller operand can only lower the larger one's last bit
constexpr uint64_t kLow29 = (uint64_t{1} << 29) - 1;
constexpr uint32_t kDoubleMinBiased = 897, kDoubleMaxBiased = 1150;  // singles of exponent 1 to 254
constexpr uint32_t kSingleFromDouble = 896;

const uint32_t kFrestTable[32] = {
    0x7FFBE0, 0x7F87A6, 0x70EF72, 0x708B40, 0x638B12, 0x633AEA, 0x5792C4, 0x574AA0, 0x4CCA7E, 0x4C9262, 0x430A44,
    0x42D62A, 0x3A2E12, 0x39FDFA, 0x3215E4, 0x31F1D2, 0x2AA9BE, 0x2A85AC, 0x23D59A, 0x23BD8E, 0x1D8576, 0x1D8576,
    0x17AD5A, 0x17AD5A, 0x124543, 0x124543, 0x0D392D, 0x0D392D, 0x08851A, 0x08851A, 0x041D07, 0x041D07};
const uint32_t kFrsqestTable[64] = {
    0x350160, 0x34E954, 0x2F993D, 0x2F993D, 0x2AA523, 0x2AA523, 0x26190D, 0x26190D, 0x21E4F9, 0x21E4F9, 0x1E00E9,
    0x1E00E9, 0x1A5CD9, 0x1A5CD9, 0x16F8CB, 0x16F8CB, 0x13CCC0, 0x13CCC0, 0x10CCB3, 0x10CCB3, 0x0E00AA, 0x0E00AA,
    0x0B58A1, 0x0B58A1, 0x08D498, 0x08D498, 0x067491, 0x067491, 0x043089, 0x043089, 0x020C83, 0x020C83, 0x7FFDF4,
    0x7FD1DE, 0x7859C8, 0x783DBA, 0x71559C, 0x71559C, 0x6AE57C, 0x6AE57C, 0x64F561, 0x64F561, 0x5F7149, 0x5F7149,
    0x5A4D33, 0x5A4D33, 0x55811F, 0x55811F, 0x51050F, 0x51050F, 0x4CC8FE, 0x4CC8FE, 0x48D0F0, 0x48D0F0, 0x4510E4,
    0x4510E4, 0x4180D7, 0x4180D7, 0x3E24CC, 0x3E24CC, 0x3AF4C3, 0x3AF4C3, 0x37E8BA, 0x37E8BA};

uint32_t exponent(uint32_t x) { return (x >> 23) & 0xFF; }

// An exact value: sign, significand and the power of two it is scaled by.
struct Term {
    uint32_t sign;
    uint64_t sig;
    int exp;
};

Term term(uint32_t x) { return {x & kSign, (x & kFraction) | kImplicit, static_cast<int>(exponent(x)) - kExpBias}; }

int top_bit(unsigned __int128 v) {
    uint64_t hi = static_cast<uint64_t>(v >> 64);
    return hi ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll(static_cast<uint64_t>(v));
}

// Truncates sign * m * 2^exp (m not 0) to a single, saturating or flushing.
uint32_t normalise(uint32_t sign, unsigned __int128 m, int exp) {
    int t = top_bit(m);
    int e = exp + t + 127;
    if (e >= 256) return sign | kMagnitude;
    if (e <= 0) return 0;
    uint32_t f = static_cast<uint32_t>(t >= 23 ? m >> (t - 23) : m << (23 - t)) & kFraction;
    return sign | static_cast<uint32_t>(e) << 23 | f;
}

uint32_t add_terms(Term x, Term y) {
    Term l = x.exp >= y.exp ? x : y, s = x.exp >= y.exp ? y : x;
    int d = l.exp - s.exp;
    if (d >= kFarApart) {
        if (l.sign == s.sign) return normalise(l.sign, l.sig, l.exp);
        return normalise(l.sign, (unsigned __int128)l.sig * 2 - 1, l.exp - 1);
    }
    unsigned __int128 big = (unsigned __int128)l.sig << d, small = s.sig;
    if (l.sign == s.sign) return normalise(l.sign, big + small, s.exp);
    if (big == small) return 0;
    return big > small ? normalise(l.sign, big - small, s.exp) : normalise(s.sign, small - big, s.exp);
}

Term product(uint32_t x, uint32_t y, uint32_t negate) {
    Term a = term(x), b = term(y);
    return {(a.sign ^ b.sign) ^ negate, a.sig * b.sig, a.exp + b.exp};
}

uint32_t fm_exact(uint32_t x, uint32_t y) {
    if (exponent(x) == 0 || exponent(y) == 0) return 0;
    Term p = product(x, y, 0);
    return normalise(p.sign, p.sig, p.exp);
}

uint64_t bits_of(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}
double widen(uint32_t x) {
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

// An operand the double path takes: exactly +-0 or exponent 1 to 254.
bool plain(uint32_t x) { return (x & kMagnitude) == 0 || (exponent(x) - 1u) < 254u; }
bool zero_word(uint32_t x) { return (x & kMagnitude) == 0; }
bool in_range(uint64_t d) {
    uint32_t be = static_cast<uint32_t>(d >> 52) & 0x7FF;
    return (d << 1) == 0 || (be - kDoubleMinBiased) <= kDoubleMaxBiased - kDoubleMinBiased;
}
// The truncated single of a double that in_range accepted.
uint32_t narrow(uint64_t d) {
    if ((d << 1) == 0) return 0;
    uint32_t be = static_cast<uint32_t>(d >> 52) & 0x7FF;
    return (static_cast<uint32_t>(d >> 32) & kSign) | (be - kSingleFromDouble) << 23 |
           (static_cast<uint32_t>(d >> 29) & kFraction);
}
int exp_diff(uint32_t x, uint32_t y) {
    int d = static_cast<int>(exponent(x)) - static_cast<int>(exponent(y));
    return d < 0 ? -d : d;
}

// Tier 2 of an addition: the special cases and the double sum, or tier 3.
uint32_t add_lane(uint32_t x, uint32_t y) {
    if (exponent(x) == 0) return exponent(y) ? y : 0;
    if (exponent(y) == 0) return x;
    if (spu_sp_tier != SPU_SP_TIER_EXACT && exponent(x) != 255 && exponent(y) != 255 && exp_diff(x, y) <= kMaxExpDiff) {
        uint64_t s = bits_of(widen(x) + widen(y));
        if (in_range(s)) return narrow(s & ~kLow29);
    }
    return add_terms(term(x), term(y));
}

uint32_t mul_lane(uint32_t x, uint32_t y) {
    if (exponent(x) == 0 || exponent(y) == 0) return 0;
    if (spu_sp_tier != SPU_SP_TIER_EXACT && exponent(x) != 255 && exponent(y) != 255) {
        uint64_t p = bits_of(widen(x) * widen(y));
        if (in_range(p)) return narrow(p & ~kLow29);
    }
    return fm_exact(x, y);
}

uint32_t madd_lane(uint32_t x, uint32_t y, uint32_t z, uint32_t negate_product, uint32_t negate_addend) {
    uint32_t q = z ^ negate_addend;
    if (exponent(x) == 0 || exponent(y) == 0) return exponent(z) ? q : 0;
    if (spu_sp_tier != SPU_SP_TIER_EXACT && exponent(x) != 255 && exponent(y) != 255 && exponent(z) != 255 &&
        exponent(z) != 0) {
        double p = widen(x) * widen(y);
        if (negate_product) p = -p;
        uint64_t s = bits_of(spu_fma(1.0, p, widen(q)));
        if ((s & kLow29) != 0 && in_range(s)) return narrow(s & ~kLow29);
    }
    return spu_fmadd_exact(x, y, z, negate_product != 0, negate_addend != 0);
}

// Tier 1 over four lanes: results of the lanes the double path answers exactly, and which those are.
template <typename Op> SpuReg vector_tier(SpuReg a, SpuReg b, SpuReg c, unsigned* valid, Op op) {
    SpuReg r;
    unsigned ok = 0;
    for (int k = 0; k < 4; k++) {
        bool v;
        uint64_t s = op(a[k], b[k], c[k], &v);
        v = v && in_range(s);
        r[k] = v ? narrow(s & ~kLow29) : 0;
        ok |= static_cast<unsigned>(v) << k;
    }
    *valid = ok;
    return r;
}

template <typename Tier1, typename Lane> SpuReg tiers(SpuReg a, SpuReg b, SpuReg c, Tier1 t1, Lane lane) {
    unsigned valid = 0;
    SpuReg r{};
    if (spu_sp_tier == SPU_SP_TIER_ALL) {
        r = vector_tier(a, b, c, &valid, t1);
        if (valid == 0xF) return r;
    }
    for (int k = 0; k < 4; k++)
        if (!(valid >> k & 1)) r[k] = lane(a[k], b[k], c[k]);
    return r;
}

SpuReg add_sub(SpuReg a, SpuReg b, uint32_t flip) {
    return tiers(
        a, b, b,
        [flip](uint32_t x, uint32_t y, uint32_t, bool* v) {
            y ^= flip;
            *v = plain(x) && plain(y) && (zero_word(x) || zero_word(y) || exp_diff(x, y) <= kMaxExpDiff);
            return bits_of(widen(x) + widen(y));
        },
        [flip](uint32_t x, uint32_t y, uint32_t) { return add_lane(x, y ^ flip); });
}

// Knuth's two-sum error of s = p + q.
double two_sum_error(double p, double q, double s) {
    double bv = s - p;
    return (p - (s - bv)) + (q - bv);
}

} // namespace

uint32_t spu_fadd_exact(uint32_t x, uint32_t y, bool negate_y) {
    if (negate_y) y ^= kSign;
    if (exponent(x) == 0) return exponent(y) ? y : 0;
    if (exponent(y) == 0) return x;
    return add_terms(term(x), term(y));
}

uint32_t spu_fmadd_exact(uint32_t x, uint32_t y, uint32_t z, bool negate_product, bool negate_addend) {
    uint32_t q = negate_addend ? z ^ kSign : z;
    if (exponent(x) == 0 || exponent(y) == 0) return exponent(z) ? q : 0;
    Term p = product(x, y, negate_product ? kSign : 0);
    if (exponent(z) == 0) return normalise(p.sign, p.sig, p.exp);
    return add_terms(p, term(q));
}

SpuReg spu_sp_fa(SpuReg a, SpuReg b) { return add_sub(a, b, 0); }
SpuReg spu_sp_fs(SpuReg a, SpuReg b) { return add_sub(a, b, kSign); }

SpuReg spu_sp_fm(SpuReg a, SpuReg b) {
    return tiers(
        a, b, b,
        [](uint32_t x, uint32_t y, uint32_t, bool* v) {
            *v = plain(x) && plain(y);
            return bits_of(widen(x) * widen(y));
        },
        [](uint32_t x, uint32_t y, uint32_t) { return mul_lane(x, y); });
}

SpuReg spu_sp_madd(SpuReg a, SpuReg b, SpuReg c, SpuSpMadd op) {
    uint32_t np = op == SPU_SP_FNMS ? kSign : 0, nq = op == SPU_SP_FMS ? kSign : 0;
    return tiers(
        a, b, c,
        [np, nq](uint32_t x, uint32_t y, uint32_t z, bool* v) {
            double p = widen(x) * widen(y), q = widen(z ^ nq);
            if (np) p = -p;
            double s = p + q;
            uint64_t sb = bits_of(s);
            *v = plain(x) && plain(y) && plain(z) && !((sb & kLow29) == 0 && two_sum_error(p, q, s) != 0);
            return sb;
        },
        [np, nq](uint32_t x, uint32_t y, uint32_t z) { return madd_lane(x, y, z, np, nq); });
}

namespace {

// A word's value as a signed integer that orders like the SPU's values; exponent 0 is zero.
int64_t ordered(uint32_t x) {
    if (exponent(x) == 0) return 0;
    int64_t m = x & kMagnitude;
    return (x & kSign) ? -m : m;
}
uint32_t magnitude(uint32_t x) { return exponent(x) == 0 ? 0 : x & kMagnitude; }

template <typename F> SpuReg lanes(SpuReg a, SpuReg b, F f) {
    SpuReg r;
    for (int k = 0; k < 4; k++) r[k] = f(a[k], b[k]);
    return r;
}

// |x| * 2^(c + 23) as an integer, c already known to be below the saturation point.
uint32_t scaled(uint32_t x, int c) {
    uint32_t m = (x & kFraction) | kImplicit;
    if (c >= -23) return m << (c + 23);
    if (c >= -46) return m >> (-c - 23);
    return 0;
}

// m * 2^(i8 - 155) as a single with `sign`, m not 0.
uint32_t int_to_single(uint32_t sign, uint32_t m, uint32_t i8) {
    int t = 31 - __builtin_clz(m);
    int e = static_cast<int>(i8) - 28 + t;
    if (e >= 256) return sign | kMagnitude;
    if (e <= 0) return 0;
    uint32_t f = t <= 23 ? m << (23 - t) : m >> (t - 23);
    return sign | static_cast<uint32_t>(e) << 23 | (f & kFraction);
}

} // namespace

SpuReg spu_sp_fceq(SpuReg a, SpuReg b) {
    return lanes(a, b, [](uint32_t x, uint32_t y) { return ordered(x) == ordered(y) ? kOnes : 0; });
}
SpuReg spu_sp_fcgt(SpuReg a, SpuReg b) {
    return lanes(a, b, [](uint32_t x, uint32_t y) { return ordered(x) > ordered(y) ? kOnes : 0; });
}
SpuReg spu_sp_fcmeq(SpuReg a, SpuReg b) {
    return lanes(a, b, [](uint32_t x, uint32_t y) { return magnitude(x) == magnitude(y) ? kOnes : 0; });
}
SpuReg spu_sp_fcmgt(SpuReg a, SpuReg b) {
    return lanes(a, b, [](uint32_t x, uint32_t y) { return magnitude(x) > magnitude(y) ? kOnes : 0; });
}

SpuReg spu_sp_cflts(SpuReg a, uint32_t i8) {
    return lanes(a, a, [i8](uint32_t x, uint32_t) -> uint32_t {
        if (exponent(x) == 0) return 0;
        int c = static_cast<int>(exponent(x)) - static_cast<int>(i8);
        if (c >= -15) return (x & kSign) ? kSign : kMagnitude;
        uint32_t n = scaled(x, c);
        return (x & kSign) ? 0 - n : n;
    });
}

SpuReg spu_sp_cfltu(SpuReg a, uint32_t i8) {
    return lanes(a, a, [i8](uint32_t x, uint32_t) -> uint32_t {
        if ((x & kSign) || exponent(x) == 0) return 0;
        int c = static_cast<int>(exponent(x)) - static_cast<int>(i8);
        return c > -15 ? kOnes : scaled(x, c);
    });
}

SpuReg spu_sp_csflt(SpuReg a, uint32_t i8) {
    return lanes(a, a, [i8](uint32_t x, uint32_t) -> uint32_t {
        if (x == 0) return 0;
        uint32_t sign = x & kSign;
        return int_to_single(sign, sign ? 0 - x : x, i8);
    });
}

SpuReg spu_sp_cuflt(SpuReg a, uint32_t i8) {
    return lanes(a, a, [i8](uint32_t x, uint32_t) -> uint32_t { return x ? int_to_single(0, x, i8) : 0; });
}

SpuReg spu_sp_frest(SpuReg a) {
    return lanes(a, a, [](uint32_t x, uint32_t) {
        uint32_t e = exponent(x);
        uint32_t field = e == 0 ? 255 : (e >= 253 ? 0 : 253 - e);
        return (x & kSign) | field << 23 | kFrestTable[(x >> 18) & 0x1F];
    });
}

SpuReg spu_sp_frsqest(SpuReg a) {
    return lanes(a, a, [](uint32_t x, uint32_t) {
        uint32_t e = exponent(x);
        uint32_t field = e == 0 ? 255 : 190 - ((e + 1) >> 1);
        return field << 23 | kFrsqestTable[(x >> 18) & 0x3F];
    });
}

SpuReg spu_sp_fi(SpuReg a, SpuReg b) {
    return lanes(a, b, [](uint32_t x, uint32_t y) -> uint32_t {
        uint32_t ey = exponent(y);
        if (ey == 0) return 0;
        uint64_t t = ((uint64_t{y} << 9 & 0xFFF80000u) | uint64_t{1} << 32) - uint64_t{y & 0x3FF} * (x & 0x7FFFF);
        if (t >= uint64_t{1} << 32) return (y & kSign) | ey << 23 | static_cast<uint32_t>(t) >> 9;
        if (ey == 1) return 0;
        return (y & kSign) | (ey - 1) << 23 | static_cast<uint32_t>(t << 1) >> 9;
    });
}
