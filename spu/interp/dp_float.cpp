/*
 * Computes double-precision results one doubleword at a time, mostly through lambdas handed to
 * per_dword. Arithmetic rejects NaN operands, flushes denormal ones, computes on host doubles and
 * replaces a NaN result. Multiply-adds go through spu_fma, which caches the choice between the
 * processor's instruction and software. The software path recovers rounding errors in plain double
 * arithmetic when the exponents are moderate, and otherwise works exactly in 128-bit integers.
 */
#include "spu/interp/dp_float.h"

#include <atomic>
#include <cstring>

#include "spu/interp/fp_bits.h"
#include "spu/interp/quad.h"
#include "src/core/process/cpu_features.h"
#include "src/core/process/env.h"

namespace {

constexpr uint64_t kSign = 0x8000000000000000ull;
constexpr uint64_t kExpMask = 0x7FF0000000000000ull;
constexpr uint64_t kFracMask = 0x000FFFFFFFFFFFFFull;
constexpr uint64_t kImplicit = 0x0010000000000000ull;
constexpr uint64_t kOnes = ~0ull;
// Multiplying by this splits a 53-bit significand into two halves short enough that their products
// are exact.
constexpr double kSplit = 134217729.0;  // 2^27 + 1
// Biased limits: exponents of -450 to 450 for the factors and -900 to 900 for the addend keep the
// products, their error terms and the split clear of overflow and underflow.
constexpr uint32_t kFastProductLo = 573, kFastProductHi = 1473, kFastAddendLo = 123, kFastAddendHi = 1923;

uint64_t bits(double d) { return fp_bits(d); }
double value(uint64_t b) { return fp_double(b); }
uint32_t biased(uint64_t b) { return static_cast<uint32_t>(b >> 52) & 0x7FF; }
bool is_nan(uint64_t b) { return (b & ~kSign) > kExpMask; }
uint64_t flush(uint64_t b) { return (b & kExpMask) == 0 ? b & kSign : b; }

// The tri-state choice, decided on first use.
enum FmaChoice { FMA_UNDECIDED, FMA_SOFTWARE, FMA_HARDWARE };
std::atomic<int> g_fma{FMA_UNDECIDED};

int fma_choice() {
    int c = g_fma.load(std::memory_order_relaxed);
    if (c != FMA_UNDECIDED) return c;
    bool soft = env_rule_holds(env_get("PS3_FP_SOFT_FMA"), ENV_FIRST_1);
    c = !soft && cpu_has_fma3() ? FMA_HARDWARE : FMA_SOFTWARE;
    g_fma.store(c, std::memory_order_relaxed);
    return c;
}

// m * 2^(exp) with its top bit moved to bit 125; exp adjusted.
void to_top(unsigned __int128& m, int& exp) {
    // m must not be zero. Bit 125 leaves room for the carry of one addition within the 128 bits.
    int s = 125 - fp_top_bit(m);
    m <<= s;
    exp -= s;
}

struct Parts {
    uint64_t sign;
    uint64_t sig;
    int exp;  // value = sig * 2^exp
};
// 1075 is the bias 1023 plus 52 fraction bits, so 1.0 is 2^52 * 2^-52. A zero exponent field has
// no implicit bit and the fixed scale -1074.
Parts parts(uint64_t b) {
    uint32_t e = biased(b);
    uint64_t f = b & kFracMask;
    return e ? Parts{b & kSign, f | kImplicit, static_cast<int>(e) - 1075} : Parts{b & kSign, f, -1074};
}

// a * b + c, all finite, a and b not zero, c not zero, exactly and rounded once.
double exact_fma(double a, double b, double c) {
    Parts pa = parts(bits(a)), pb = parts(bits(b)), pc = parts(bits(c));
    unsigned __int128 x = (unsigned __int128)pa.sig * pb.sig, y = pc.sig;
    int ex = pa.exp + pb.exp, ey = pc.exp;
    uint64_t sx = pa.sign ^ pb.sign, sy = pc.sign;
    to_top(x, ex);
    to_top(y, ey);
    // The larger magnitude goes first, so the subtraction cannot go below zero and the result
    // takes that term's sign.
    if (ex < ey || (ex == ey && x < y)) {
        std::swap(x, y);
        std::swap(ex, ey);
        std::swap(sx, sy);
    }
    int d = ex - ey;
    // The smaller term shifted into the larger's scale; what falls off survives as a sticky bit.
    unsigned __int128 small = d > 127 ? 1 : (y >> d) | ((y & ((((unsigned __int128)1) << d) - 1)) != 0);
    unsigned __int128 m = sx == sy ? x + small : x - small;
    // Exact cancellation gives +0.
    if (m == 0) return 0.0;
    int t = fp_top_bit(m);
    int sh = t - 52;
    // 53 bits are kept, or fewer when the lowest would fall below 2^-1074, so a denormal result is
    // also rounded just once.
    if (ex + sh < -1074) sh = -1074 - ex;
    uint64_t r;
    if (sh <= 0) {
        r = static_cast<uint64_t>(m << -sh);
    } else if (sh > 127) {
        r = 0;
    } else {
        r = static_cast<uint64_t>(m >> sh);
        unsigned __int128 rest = m & ((((unsigned __int128)1) << sh) - 1), half = ((unsigned __int128)1) << (sh - 1);
        if (rest > half || (rest == half && (r & 1))) r++;
    }
    int e = ex + sh;
    if (r >> 53) {
        r >>= 1;
        e++;
    }
    if (r < kImplicit) return value(sx | r);  // below the normal range: the exponent field is 0
    // For 1 * 1 + 1, m is 2^126 with ex -125; sh is 74, r is 2^52 and e is -51, so the exponent
    // field is 1024 and the result 2.0.
    int be = e + 52 + 1023;
    if (be >= 2047) return value(sx | kExpMask);
    return value(sx | static_cast<uint64_t>(be) << 52 | (r & kFracMask));
}

template <typename F> SpuReg per_dword(SpuReg a, SpuReg b, SpuReg c, F f) {
    SpuReg r;
    for (int d = 0; d < 2; d++) spu_set_dword(r, d, f(spu_dword(a, d), spu_dword(b, d), spu_dword(c, d)));
    return r;
}

} // namespace

bool spu_fma_hardware() { return fma_choice() == FMA_HARDWARE; }

__attribute__((target("fma"))) double host_fma(double a, double b, double c) { return __builtin_fma(a, b, c); }

double soft_fma(double a, double b, double c) {
    uint64_t ba = bits(a), bb = bits(b), bc = bits(c);
    if (biased(ba) == 2047 || biased(bb) == 2047 || biased(bc) == 2047) {
        // With finite factors the addend alone decides. Computing a * b could overflow: 1e300 *
        // 1e300 with an addend of -infinity would give NaN instead of -infinity.
        if (biased(ba) != 2047 && biased(bb) != 2047) return c + c;
        return c + a * b;
    }
    if ((ba << 1) == 0 || (bb << 1) == 0) return c + a * b;
    if ((bc << 1) == 0) return a * b;
    uint32_t ea = biased(ba), eb = biased(bb), ec = biased(bc);
    if (ea >= kFastProductLo && ea <= kFastProductHi && eb >= kFastProductLo && eb <= kFastProductHi &&
        ec >= kFastAddendLo && ec <= kFastAddendHi) {
        // s + es is exactly c + p, and p + ep exactly a * b, so the true result is s + es + ep.
        // These lines must be evaluated as written; reassociation would cancel the error terms to
        // zero.
        double p = a * b, s = c + p;
        double ka = kSplit * a, kb = kSplit * b;
        double a_hi = ka - (ka - a), b_hi = kb - (kb - b);
        double ep = (b - b_hi) * (a - a_hi) + (b_hi * (a - a_hi) + (a_hi * (b - b_hi) + (a_hi * b_hi - p)));
        double es = (p - (s - c)) + (c - (s - (s - c)));
        double t = es + ep;
        double u = ep - (t - es) + (es - (t - (t - es)));
        if (u == 0) return s + t;
        uint64_t tb = bits(t);
        // u is what rounding t lost. If t is even it moves one step toward that lost part, which
        // makes it odd, so that the final addition cannot mistake the sum for a tie and round
        // twice.
        if (!(tb & 1)) tb += ((u > 0) == (t > 0)) ? 1 : static_cast<uint64_t>(-1);
        return s + value(tb);
    }
    return exact_fma(a, b, c);
}

double spu_fma(double a, double b, double c) {
    return fma_choice() == FMA_HARDWARE ? host_fma(a, b, c) : soft_fma(a, b, c);
}

SpuReg spu_dp_arith(SpuReg a, SpuReg b, SpuDpOp op) {
    return per_dword(a, b, b, [op](uint64_t x, uint64_t y, uint64_t) {
        if (is_nan(x)) return SPU_DEFAULT_NAN;
        double p = value(flush(x)), q = value(flush(y));
        double r = op == SPU_DP_ADD ? p + q : op == SPU_DP_SUB ? p - q : p * q;
        return is_nan(y) || r != r ? SPU_DEFAULT_NAN : bits(r);
    });
}

SpuReg spu_dp_madd(SpuReg a, SpuReg b, SpuReg t, SpuDpMadd op) {
    return per_dword(a, b, t, [op](uint64_t x, uint64_t y, uint64_t z) {
        if (is_nan(x) || is_nan(y) || is_nan(z)) return SPU_DEFAULT_NAN;
        uint64_t q = flush(z);
        if (op == SPU_DP_MS || op == SPU_DP_NMS) q ^= kSign;
        double r = spu_fma(value(flush(x)), value(flush(y)), value(q));
        if (r != r) return SPU_DEFAULT_NAN;
        // Negation comes after rounding and the NaN test: for SPU_DP_NMS, 1 * 1 - 1 is +0 and
        // becomes -0, while the default NaN keeps its sign.
        return bits(r) ^ (op == SPU_DP_NMA || op == SPU_DP_NMS ? kSign : 0);
    });
}

SpuReg spu_dp_compare(SpuReg a, SpuReg b, SpuDpCompare op) {
    return per_dword(a, b, b, [op](uint64_t x, uint64_t y, uint64_t) {
        if (op == SPU_DP_MAG_EQ || op == SPU_DP_MAG_GT) x &= ~kSign, y &= ~kSign;
        double p = value(x), q = value(y);
        bool r = (op == SPU_DP_EQ || op == SPU_DP_MAG_EQ) ? p == q : p > q;
        return r ? kOnes : 0;
    });
}

SpuReg spu_dp_test_special(SpuReg a, uint32_t i7) {
    return per_dword(a, a, a, [i7](uint64_t x, uint64_t, uint64_t) {
        bool neg = x & kSign;
        uint64_t m = x & ~kSign;
        // Normal numbers keep class 0 and match no mask; a mask of 0x30 asks for either infinity.
        uint32_t cls = 0;
        if (m > kExpMask) cls = 0x40;
        else if (m == kExpMask) cls = neg ? 0x10 : 0x20;
        else if (m == 0) cls = neg ? 0x04 : 0x08;
        else if ((m & kExpMask) == 0) cls = neg ? 0x01 : 0x02;
        return (cls & i7) ? kOnes : 0;
    });
}

SpuReg spu_dp_fesd(SpuReg a) {
    SpuReg r;
    for (int d = 0; d < 2; d++) {
        // Only words 0 and 2 are read. For normal values the exponent is rebiased by adding 896
        // (1023 - 127) to its field: 1.0 goes from 127 to 1023.
        uint32_t s = a[2 * d];
        uint64_t sign = uint64_t{s & 0x80000000u} << 32;
        uint32_t e = (s >> 23) & 0xFF, f = s & 0x7FFFFF;
        uint64_t v;
        if (e == 255) v = f ? SPU_DEFAULT_NAN : sign | kExpMask;
        else if (e == 0) v = f ? 0 : sign;
        else v = sign | ((uint64_t{s & 0x7FFFFFFFu} << 29) + 0x3800000000000000ull);
        spu_set_dword(r, d, v);
    }
    return r;
}

SpuReg spu_dp_frds(SpuReg a) {
    SpuReg r;
    for (int d = 0; d < 2; d++) {
        uint64_t x = spu_dword(a, d);
        uint32_t s = 0x7FC00000u;
        if (!is_nan(x)) {
            float f = static_cast<float>(value(flush(x)));
            std::memcpy(&s, &f, 4);
        }
        r[2 * d] = s;
        r[2 * d + 1] = 0;
    }
    return r;
}
