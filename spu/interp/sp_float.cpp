#include "spu/interp/sp_float.h"

#include <atomic>
#include <cstring>
#include <immintrin.h>

#include "spu/interp/dp_float.h"
#include "spu/interp/fp_bits.h"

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

// Truncates sign * m * 2^exp (m not 0) to a single, saturating or flushing.
uint32_t normalise(uint32_t sign, unsigned __int128 m, int exp) {
    int t = fp_top_bit(m);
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

double widen(uint32_t x) {
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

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
        uint64_t s = fp_bits(widen(x) + widen(y));
        if (in_range(s)) return narrow(s & ~kLow29);
    }
    return add_terms(term(x), term(y));
}

uint32_t mul_lane(uint32_t x, uint32_t y) {
    if (exponent(x) == 0 || exponent(y) == 0) return 0;
    if (spu_sp_tier != SPU_SP_TIER_EXACT && exponent(x) != 255 && exponent(y) != 255) {
        uint64_t p = fp_bits(widen(x) * widen(y));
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
        uint64_t s = fp_bits(spu_fma(1.0, p, widen(q)));
        if ((s & kLow29) != 0 && in_range(s)) return narrow(s & ~kLow29);
    }
    return spu_fmadd_exact(x, y, z, negate_product != 0, negate_addend != 0);
}

// Tier 1 over four lanes with the host's vector instructions and no branch per lane: the
// results, and a bit per lane that the double path answered exactly.
struct Tier1 {
    SpuReg r;
    unsigned valid;
};

__m128i vec(SpuReg v) {
    __m128i x;
    std::memcpy(&x, &v, 16);
    return x;
}
SpuReg reg(__m128 v) {
    SpuReg r;
    std::memcpy(&r, &v, 16);
    return r;
}
__m128i lane_exponent(__m128i x) { return _mm_and_si128(_mm_srli_epi32(x, 23), _mm_set1_epi32(0xFF)); }
const __m128i kExponentBits = _mm_set1_epi32(0x7F800000);
__m128i lane_zero_exponent(__m128i x) { return _mm_cmpeq_epi32(_mm_and_si128(x, kExponentBits), _mm_setzero_si128()); }
__m128i lane_zero(__m128i x) {
    return _mm_cmpeq_epi32(_mm_and_si128(x, _mm_set1_epi32(0x7FFFFFFF)), _mm_setzero_si128());
}
// Exactly +-0, or an exponent from 1 to 254.
__m128i lane_plain(__m128i x) {
    __m128i e = lane_exponent(x);
    __m128i ordinary = _mm_and_si128(_mm_cmpgt_epi32(e, _mm_setzero_si128()), _mm_cmplt_epi32(e, _mm_set1_epi32(255)));
    return _mm_or_si128(lane_zero(x), ordinary);
}
__m128d low_pair(__m128i x) { return _mm_cvtps_pd(_mm_castsi128_ps(x)); }
__m128d high_pair(__m128i x) {
    __m128 f = _mm_castsi128_ps(x);
    return _mm_cvtps_pd(_mm_movehl_ps(f, f));
}
const __m128d kTruncate = _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(~kLow29)));
// Zero, or a magnitude from 2^-126 up to 2^128: a single of exponent 1 to 254 after truncation.
__m128d pair_in_range(__m128d s) {
    __m128d m = _mm_andnot_pd(_mm_set1_pd(-0.0), s);
    __m128d inside = _mm_and_pd(_mm_cmpge_pd(m, _mm_set1_pd(0x1p-126)), _mm_cmplt_pd(m, _mm_set1_pd(0x1p128)));
    return _mm_or_pd(inside, _mm_cmpeq_pd(s, _mm_setzero_pd()));
}
// Two doubles truncated to 24 bits as singles (-0 becomes +0), in the low half.
__m128 pair_narrow(__m128d s) { return _mm_cvtpd_ps(_mm_and_pd(_mm_add_pd(s, _mm_setzero_pd()), kTruncate)); }
// The low 32 bits of two pairs of 64-bit masks as four lane masks.
__m128i join_masks(__m128d lo, __m128d hi) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
}
[[gnu::always_inline]] inline Tier1 finish_pairs(__m128d slo, __m128d shi, __m128i operands_ok, __m128d extra_lo,
                                                 __m128d extra_hi) {
    __m128i ok = _mm_and_si128(operands_ok, join_masks(_mm_and_pd(pair_in_range(slo), extra_lo),
                                                       _mm_and_pd(pair_in_range(shi), extra_hi)));
    return {reg(_mm_movelh_ps(pair_narrow(slo), pair_narrow(shi))),
            static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(ok)))};
}
const __m128d kAllOnes = _mm_castsi128_pd(_mm_set1_epi32(-1));

[[gnu::always_inline]] inline Tier1 fast_add(SpuReg a, SpuReg b) {
    __m128i x = vec(a), y = vec(b);
    __m128i d = _mm_sub_epi32(lane_exponent(x), lane_exponent(y));
    __m128i near = _mm_and_si128(_mm_cmpgt_epi32(d, _mm_set1_epi32(-kMaxExpDiff - 1)),
                                 _mm_cmplt_epi32(d, _mm_set1_epi32(kMaxExpDiff + 1)));
    __m128i ok = _mm_and_si128(_mm_and_si128(lane_plain(x), lane_plain(y)),
                               _mm_or_si128(_mm_or_si128(lane_zero(x), lane_zero(y)), near));
    return finish_pairs(_mm_add_pd(low_pair(x), low_pair(y)), _mm_add_pd(high_pair(x), high_pair(y)), ok, kAllOnes,
                        kAllOnes);
}

// The exact double product of two pairs, truncated to 24 bits; +0 below the smallest normal.
__m128 product_pair(__m128d x, __m128d y) {
    __m128d p = _mm_mul_pd(x, y);
    __m128d tiny = _mm_cmplt_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), p), _mm_set1_pd(0x1p-126));
    return _mm_cvtpd_ps(_mm_andnot_pd(tiny, _mm_and_pd(p, kTruncate)));
}

// A product needs fewer checks than a sum: an operand of exponent 0 gives +0 whatever the other,
// and every other lane the host cannot hold (an operand of exponent 255, a product of 2^128 or
// more) comes out of the conversion as an infinity or a NaN, which sends it to the lane routine.
[[gnu::always_inline]] inline Tier1 fast_mul(SpuReg a, SpuReg b) {
    __m128i x = vec(a), y = vec(b);
    __m128i zero_operand = _mm_or_si128(lane_zero_exponent(x), lane_zero_exponent(y));
    __m128 r = _mm_movelh_ps(product_pair(low_pair(x), low_pair(y)), product_pair(high_pair(x), high_pair(y)));
    __m128i q = _mm_andnot_si128(zero_operand, _mm_castps_si128(r));
    __m128i unheld = _mm_cmpeq_epi32(lane_exponent(q), _mm_set1_epi32(255));
    return {reg(_mm_castsi128_ps(q)), ~static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(unheld))) & 0xF};
}

// With the fused multiply-add instruction the product stays in singles: the host's product r is
// rounded to nearest, x * y - r (exact while r's exponent is well above the denormals) says
// whether it was rounded away from zero, and then r's magnitude steps down one unit. Lanes whose
// r has exponent 255 (including every product that the host cannot hold) or a small exponent go
// to the lane routine.
constexpr int kFusedMinExponent = 49;

[[gnu::target("fma"), gnu::always_inline]] inline Tier1 fast_mul_fused(SpuReg a, SpuReg b) {
    __m128i x = vec(a), y = vec(b);
    __m128 fx = _mm_castsi128_ps(x), fy = _mm_castsi128_ps(y);
    __m128 r = _mm_mul_ps(fx, fy);
    __m128 e = _mm_fmsub_ps(fx, fy, r);
    __m128i away = _mm_and_si128(_mm_srai_epi32(_mm_castps_si128(_mm_xor_ps(e, r)), 31),
                                 _mm_castps_si128(_mm_cmpneq_ps(e, _mm_setzero_ps())));
    __m128i q = _mm_add_epi32(_mm_castps_si128(r), away);
    __m128i zero_operand = _mm_or_si128(lane_zero_exponent(x), lane_zero_exponent(y));
    __m128i re = _mm_and_si128(_mm_castps_si128(r), kExponentBits);
    __m128i held = _mm_and_si128(_mm_cmpgt_epi32(re, _mm_set1_epi32((kFusedMinExponent - 1) << 23)),
                                 _mm_cmpgt_epi32(kExponentBits, re));
    __m128i ok = _mm_or_si128(zero_operand, held);
    return {reg(_mm_castsi128_ps(_mm_andnot_si128(zero_operand, q))),
            static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(ok)))};
}

// The sum s = p + q is used unless it ends on a truncation boundary after rounding.
__m128d usable_sum(__m128d p, __m128d q, __m128d s) {
    __m128d bv = _mm_sub_pd(s, p);
    __m128d err = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, bv)), _mm_sub_pd(q, bv));
    __m128d boundary = _mm_cmpeq_pd(_mm_and_pd(s, kTruncate), s);
    return _mm_andnot_pd(_mm_and_pd(boundary, _mm_cmpneq_pd(err, _mm_setzero_pd())), kAllOnes);
}

[[gnu::always_inline]] inline Tier1 fast_madd(SpuReg a, SpuReg b, SpuReg c, uint32_t negate_product,
                                              uint32_t negate_addend) {
    __m128i x = vec(a), y = vec(b), z = _mm_xor_si128(vec(c), _mm_set1_epi32(static_cast<int>(negate_addend)));
    __m128d flip = _mm_castsi128_pd(_mm_set1_epi64x(negate_product ? static_cast<long long>(0x8000000000000000ull) : 0));
    __m128d plo = _mm_xor_pd(_mm_mul_pd(low_pair(x), low_pair(y)), flip);
    __m128d phi = _mm_xor_pd(_mm_mul_pd(high_pair(x), high_pair(y)), flip);
    __m128d qlo = low_pair(z), qhi = high_pair(z);
    __m128d slo = _mm_add_pd(plo, qlo), shi = _mm_add_pd(phi, qhi);
    __m128i ok = _mm_and_si128(_mm_and_si128(lane_plain(x), lane_plain(y)), lane_plain(z));
    return finish_pairs(slo, shi, ok, usable_sum(plo, qlo, slo), usable_sum(phi, qhi, shi));
}

// Tier 1's lanes, and the other lanes from `lane`; out of line, so that the common case of four
// answered lanes keeps its registers.
template <typename Lane>
[[gnu::noinline]] SpuReg finish_lanes(SpuReg r, unsigned valid, SpuReg a, SpuReg b, SpuReg c, Lane lane) {
    for (int k = 0; k < 4; k++)
        if (!(valid >> k & 1)) r[k] = lane(a[k], b[k], c[k]);
    return r;
}
template <typename Lane> SpuReg finish(Tier1 t, SpuReg a, SpuReg b, SpuReg c, Lane lane) {
    if (__builtin_expect(t.valid == 0xF, 1)) return t.r;
    return finish_lanes(t.r, t.valid, a, b, c, lane);
}
bool tier1_on() { return spu_sp_tier == SPU_SP_TIER_ALL; }

SpuReg add_sub(SpuReg a, SpuReg b, uint32_t flip) {
    SpuReg bf = b ^ flip;
    Tier1 t = tier1_on() ? fast_add(a, bf) : Tier1{};
    return finish(t, a, bf, bf, [](uint32_t x, uint32_t y, uint32_t) { return add_lane(x, y); });
}

uint32_t mul_lane3(uint32_t x, uint32_t y, uint32_t) { return mul_lane(x, y); }

SpuReg fm_plain(SpuReg a, SpuReg b) { return finish(tier1_on() ? fast_mul(a, b) : Tier1{}, a, b, b, mul_lane3); }
[[gnu::target("fma")]] SpuReg fm_fused(SpuReg a, SpuReg b) {
    return finish(tier1_on() ? fast_mul_fused(a, b) : Tier1{}, a, b, b, mul_lane3);
}
// Chosen on first use, as the FP environment chooses the fused multiply-add.
SpuReg fm_choose(SpuReg a, SpuReg b);
std::atomic<SpuReg (*)(SpuReg, SpuReg)> g_fm{fm_choose};
SpuReg fm_choose(SpuReg a, SpuReg b) {
    SpuReg (*chosen)(SpuReg, SpuReg) = spu_fma_hardware() ? fm_fused : fm_plain;
    g_fm.store(chosen, std::memory_order_relaxed);
    return chosen(a, b);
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

SpuReg spu_sp_fm(SpuReg a, SpuReg b) { return g_fm.load(std::memory_order_relaxed)(a, b); }

SpuReg spu_sp_madd(SpuReg a, SpuReg b, SpuReg c, SpuSpMadd op) {
    uint32_t np = op == SPU_SP_FNMS ? kSign : 0, nq = op == SPU_SP_FMS ? kSign : 0;
    Tier1 t = tier1_on() ? fast_madd(a, b, c, np, nq) : Tier1{};
    return finish(t, a, b, c, [np, nq](uint32_t x, uint32_t y, uint32_t z) { return madd_lane(x, y, z, np, nq); });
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
