// The SPU's single- and double-precision arithmetic against the rules, bit for bit, and the fast
// tiers against the exact routine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "spu/interp/dp_float.h"
#include "spu/interp/fp_bits.h"
#include "spu/interp/sp_float.h"
#include "spu_test_support.h"

namespace {

// Checks floating-point results as bit patterns, first against tables of worked cases and then, on
// seeded random operands, one implementation against another. The single-precision tests switch
// the global spu_sp_tier through TierScope, which puts the old value back, so a tier does not leak
// into the next computation. The product checks run twice, once as the host is and once in a
// process with the software multiply-add forced. Doubles travel as 64-bit patterns, packed into
// registers with the high word first and unpacked again for comparison.
SpuReg dw(uint64_t a, uint64_t b) {
    return SpuReg{static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(a), static_cast<uint32_t>(b >> 32),
                  static_cast<uint32_t>(b)};
}
// Reads back the first of the two doubles, which is why the tables can leave the second at 0. The
// word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
uint64_t dword0(SpuReg r) { return uint64_t{r[0]} << 32 | r[1]; }
// Results are compared as bits because == on doubles treats +0 and -0 as equal and a NaN as
// unequal to itself.
uint64_t bits(double d) { return fp_bits(d); }
double dbl(uint64_t b) { return fp_double(b); }

// Selects a tier for the length of a block. The member initialiser reads the old tier before the
// constructor body overwrites it, and the destructor restores it on an early return too. The tier
// is a global, so scopes must nest and not overlap between threads.
struct TierScope {
    SpuSpTier saved = spu_sp_tier;
    explicit TierScope(SpuSpTier t) { spu_sp_tier = t; }
    ~TierScope() { spu_sp_tier = saved; }
};

// Here exponent 255 is an ordinary exponent, exponent 0 counts as zero, and results are cut off
// toward zero. For example 1 - 2^-25 lies between 1 - 2^-24 and 1 and gives the lower one,
// 0x3F7FFFFF. Sums beyond the range stop at the largest word, 0x7FFFFFFF or 0xFFFFFFFF.
TEST(SpuSinglePrecision, EdgeCases) {
    // The fused case shows that the product is kept whole until the sum: (1 + 2^-23)^2 - 1 is
    // 2^-22 + 2^-46, which is cut to 2^-22, or 0x34800000.
    struct {
        const char* what;
        // Computed while the table is built. In the conversions to integers 173 means no scaling
        // and 172 doubles the value, so 1.5 becomes 3; in those from integers 155 means no scaling
        // and 154 halves it, so 3 becomes 1.5.
        SpuReg got;
        // For fi the estimate splits into a base and a 10-bit step. With 0x3F7FFBE0 the step is
        // 0x3E0 and the base 0x3F7FF800. The operand 0x3F840000 has 0x40000 in its low 19 bits,
        // and 0x3E0 * 0x40000 >> 9 = 0x7C000 is taken off, leaving 0x3F783800.
        uint32_t want;
    } cases[] = {
        {"exponent 0 counts as zero", spu_sp_fa(all(0x3F800000), all(0x00000001)), 0x3F800000},
        {"-0 + -0 is +0", spu_sp_fa(all(0x80000000), all(0x80000000)), 0},
        {"truncation toward zero", spu_sp_fa(all(0x3F800000), all(0xB3000000)), 0x3F7FFFFF},
        {"saturation", spu_sp_fa(all(0x7FFFFFFF), all(0x7FFFFFFF)), 0x7FFFFFFF},
        {"negative saturation", spu_sp_fa(all(0xFFFFFFFF), all(0xFFFFFFFF)), 0xFFFFFFFF},
        {"far apart, equal signs", spu_sp_fa(all(0x7F000000), all(0x00800000)), 0x7F000000},
        {"far apart, different signs", spu_sp_fa(all(0x7F000000), all(0x80800000)), 0x7EFFFFFF},
        {"equal values subtract to +0", spu_sp_fs(all(0xC0400000), all(0xC0400000)), 0},
        {"fs flips the sign", spu_sp_fs(all(0x00000000), all(0x3F800000)), 0xBF800000},
        {"fma", spu_sp_madd(all(0x40000000), all(0x40400000), all(0x3F800000), SPU_SP_FMA), 0x40E00000},
        {"fms", spu_sp_madd(all(0x40000000), all(0x40400000), all(0x3F800000), SPU_SP_FMS), 0x40A00000},
        {"fnms", spu_sp_madd(all(0x40000000), all(0x40400000), all(0x3F800000), SPU_SP_FNMS), 0xC0A00000},
        {"fma with a zero product keeps the addend", spu_sp_madd(all(0), all(5), all(0x7F812345), SPU_SP_FMA),
         0x7F812345},
        {"fms negates the addend", spu_sp_madd(all(0), all(5), all(0x3F800000), SPU_SP_FMS), 0xBF800000},
        {"fma exact cancellation is +0",
         spu_sp_madd(all(0x3F800000), all(0xBF800000), all(0x3F800000), SPU_SP_FMA), 0},
        {"fma truncates the fused sum",
         spu_sp_madd(all(0x3F800001), all(0x3F800001), all(0xBF800000), SPU_SP_FMA), 0x34800000},
        {"fceq of the two zeros", spu_sp_fceq(all(0x80000001), all(0)), 0xFFFFFFFF},
        {"fcgt zero > zero", spu_sp_fcgt(all(0x80000001), all(0)), 0},
        {"fcgt zero < zero", spu_sp_fcgt(all(0), all(0x80000001)), 0},
        {"fcgt by value", spu_sp_fcgt(all(0xBF800000), all(0xC0000000)), 0xFFFFFFFF},
        {"fcmgt by magnitude", spu_sp_fcmgt(all(0xC0000000), all(0x3F800000)), 0xFFFFFFFF},
        {"fcmeq", spu_sp_fcmeq(all(0xC0000000), all(0x40000000)), 0xFFFFFFFF},
        {"cflts 1.5", spu_sp_cflts(all(0x3FC00000), 173), 1},
        {"cflts -1.5", spu_sp_cflts(all(0xBFC00000), 173), 0xFFFFFFFF},
        {"cflts saturates", spu_sp_cflts(all(0x7F800000), 173), 0x7FFFFFFF},
        {"cflts saturates negative", spu_sp_cflts(all(0xFF800000), 173), 0x80000000},
        {"cflts scale", spu_sp_cflts(all(0x3FC00000), 172), 3},
        {"cfltu negative", spu_sp_cfltu(all(0xBF800000), 173), 0},
        {"cfltu saturates", spu_sp_cfltu(all(0x4F800000), 173), 0xFFFFFFFF},
        {"cfltu largest", spu_sp_cfltu(all(0x4F7FFFFF), 173), 0xFFFFFF00},
        {"csflt -2^31", spu_sp_csflt(all(0x80000000), 155), 0xCF000000},
        {"csflt 3 scaled", spu_sp_csflt(all(3), 154), 0x3FC00000},
        {"cuflt truncates", spu_sp_cuflt(all(0xFFFFFFFF), 155), 0x4F7FFFFF},
        {"cuflt 0", spu_sp_cuflt(all(0), 155), 0},
        {"frest of zero", spu_sp_frest(all(0x00000000)), 0x7FFFFBE0},
        {"frest exponent 254", spu_sp_frest(all(0x7F000000)), 0x007FFBE0},
        {"frest 1.0 keeps the sign", spu_sp_frest(all(0xBF800000)), 0xBF7FFBE0},
        {"frsqest of 1.0", spu_sp_frsqest(all(0xBF800000)), 0x3F7FFDF4},
        {"fi with estimate exponent 0", spu_sp_fi(all(0x3F800000), all(0x007FFBE0)), 0},
        {"fi of the estimate of 1.0", spu_sp_fi(all(0x3F800000), all(0x3F7FFBE0)), 0x3F7FF800},
        {"fi steps by the operand", spu_sp_fi(all(0x3F840000), all(0x3F7FFBE0)), 0x3F783800},
        {"fi borrows below 2^32", spu_sp_fi(all(0x3F87FFFF), all(0x008003FF)), 0},
    };
    // The inputs repeat one word in all four lanes, so a lane that is handled differently from its
    // neighbours fails by itself.
    for (auto& c : cases)
        for (int k = 0; k < 4; k++) EXPECT_EQ(c.got[k], c.want) << c.what << std::hex << " got 0x" << c.got[k];
}

// A random single: mostly ordinary values around a few exponents, with zeros, exponent-0 words,
// exponent 255 and the largest words mixed in.
uint32_t random_single(std::mt19937& g, uint32_t center) {
    // Sign and fraction are drawn before the switch, so they vary in all its branches, and the
    // separate declarators fix the order of the two draws.
    uint32_t sign = g() & 0x80000000u, frac = g() & 0x7FFFFF;
    switch (g() % 8) {
    // One draw in three gives a signed zero; the others nearly always carry a nonzero fraction,
    // which must still count as zero.
    case 0: return sign | (g() % 3 == 0 ? 0 : frac);                     // zero or exponent 0
    case 1: return sign | 0xFF << 23 | frac;                             // exponent 255
    // The exponent is 1 to 254, which leaves the two special fields to the cases above.
    case 2: return sign | ((g() % 254 + 1) << 23) | frac;                // anywhere
    // Covers five of the eight cases, with exponents from center - 30 to center + 29. The mask
    // wraps them round: for a center of 10 and a draw of 0, the unsigned -20 becomes 236. So
    // exponents 0 and 255 can turn up here as well.
    default: return sign | ((center + g() % 60 - 30) & 0xFF) << 23 | frac;  // near the others
    }
}

// Runs six operations at three tiers on the same operands, then compares the stored results lane
// by lane with the reference.
TEST(SpuSinglePrecision, TiersMatchTheExactRoutine) {
    // The fixed seed gives the same operands in every run, so a failure can be repeated.
    std::mt19937 g(20);
    for (int i = 0; i < 20000; i++) {
        // One center is shared by the operands of a round. Exponents drawn independently would
        // mostly lie so far apart that alignment and cancellation were hardly tested.
        uint32_t center = g() % 256;
        SpuReg a, b, c;
        for (int k = 0; k < 4; k++) {
            a[k] = random_single(g, center);
            b[k] = random_single(g, center);
            // The even lanes move the addend's exponents up by 40 and the odd ones leave them near
            // the factors', so one register mixes different distances between product and addend.
            c[k] = random_single(g, center + (k & 1 ? 0 : 40));
        }
        // Indexed by tier and then by operation: fa, fs, fm, fma, fms, fnms.
        SpuReg out[3][6];
        const SpuSpTier tiers[3] = {SPU_SP_TIER_ALL, SPU_SP_TIER_LANES, SPU_SP_TIER_EXACT};
        for (int t = 0; t < 3; t++) {
            // Ends with each pass of the loop, so the reference values below are computed with the
            // tier that was set before.
            TierScope scope(tiers[t]);
            out[t][0] = spu_sp_fa(a, b);
            out[t][1] = spu_sp_fs(a, b);
            out[t][2] = spu_sp_fm(a, b);
            out[t][3] = spu_sp_madd(a, b, c, SPU_SP_FMA);
            out[t][4] = spu_sp_madd(a, b, c, SPU_SP_FMS);
            out[t][5] = spu_sp_madd(a, b, c, SPU_SP_FNMS);
        }
        for (int op = 0; op < 6; op++)
            for (int k = 0; k < 4; k++) {
                // Sums and fused forms have an exact routine to call. The product has its
                // reference from spu_sp_fm itself, with the lane moved to word 0 and the other
                // words zero, so the result must not depend on the position or the neighbours
                // either. Of the two last flags of spu_fmadd_exact, the first selects fnms (op 5)
                // and the second fms (op 4).
                uint32_t exact = op == 0 ? spu_fadd_exact(a[k], b[k], false)
                                 : op == 1 ? spu_fadd_exact(a[k], b[k], true)
                                 : op == 2 ? spu_sp_fm(SpuReg{a[k]}, SpuReg{b[k]})[0]
                                           : spu_fmadd_exact(a[k], b[k], c[k], op == 5, op == 4);
                // ASSERT ends the test at the first mismatch, whose operands are in the message,
                // where EXPECT could print thousands of lines.
                for (int t = 0; t < 3; t++)
                    ASSERT_EQ(out[t][op][k], exact) << "op " << op << " tier " << t << std::hex << " a=" << a[k]
                                                    << " b=" << b[k] << " c=" << c[k];
            }
    }
}

// Products by the rules, then the fast tier against the exact routine on random lanes; "" when all
// hold. The host's fused multiply-add, where it has one, takes a path of its own.
std::string product_mismatch() {
    // Shows why a host product rounded to nearest needs correcting. 0x3FC00001 squared is 2.25 + 3
    // * 2^-23 + 2^-46, a little over 1.5 units above 2.25, where a unit is 2^-22. The host rounds
    // that to 2 units, but cutting off must give 1, so 0x40100001.
    const struct {
        const char* what;
        uint32_t a, b, want;
    } cases[] = {
        {"underflow to +0", 0x00800000, 0x3F000000, 0},
        {"times exponent 0", 0xBF800000, 0x00400000, 0},
        {"0x7F800000 is 2^128", 0x7F800000, 0x3F800000, 0x7F800000},
        {"product saturates", 0x7F800000, 0x40000000, 0x7FFFFFFF},
        {"product truncates", 0x3FFFFFFF, 0x3FFFFFFF, 0x407FFFFE},
        {"host rounding up is stepped back", 0x3FC00001, 0x3FC00001, 0x40100001},
        {"rounding up to a power of two is stepped back", 0x3F800001, 0x3FFFFFFE, 0x3FFFFFFF},
        {"the same, negative", 0xBF800001, 0x3FFFFFFE, 0xBFFFFFFF},
        {"product just below the smallest normal is +0", 0x3F7FFFFF, 0x00800000, 0},
        {"a tiny product of ordinary operands is +0", 0x1FFFFFFF, 0x1FFFFFFF, 0},
        {"the smallest normal product stays", 0x3F800000, 0x00800000, 0x00800000},
        {"negative times -0 is +0", 0xBF800000, 0x80000000, 0},
        {"exponent 255 times exponent 0 is +0", 0x7FC00000, 0x00000001, 0},
        {"product reaching 2^128", 0x7F000000, 0x40000000, 0x7F800000},
        {"largest host single stays", 0x7F7FFFFF, 0x3F800000, 0x7F7FFFFF},
    };
    // The text is copied into the returned string, so the buffer may be local; snprintf cuts a
    // message that is too long.
    char why[160];
    for (const auto& c : cases) {
        SpuReg got = spu_sp_fm(all(c.a), all(c.b));
        for (int k = 0; k < 4; k++)
            if (got[k] != c.want) {
                std::snprintf(why, sizeof why, "%s: got 0x%08X, want 0x%08X", c.what, got[k], c.want);
                return why;
            }
    }
    std::mt19937 g(21);
    for (int i = 0; i < 20000; i++) {
        uint32_t center = g() % 256;
        SpuReg a, b;
        // The comma operator draws a[k] before b[k], which keeps the sequence of operands fixed
        // for the seed.
        for (int k = 0; k < 4; k++) a[k] = random_single(g, center), b[k] = random_single(g, center);
        // The fast result is taken at the tier in force on entry, before the block below switches
        // to the exact one.
        SpuReg fast = spu_sp_fm(a, b), exact;
        {
            // The inner block ends the scope here, so the next round computes its fast result at
            // the original tier again.
            TierScope scope(SPU_SP_TIER_EXACT);
            exact = spu_sp_fm(a, b);
        }
        for (int k = 0; k < 4; k++)
            if (fast[k] != exact[k]) {
                std::snprintf(why, sizeof why, "0x%08X * 0x%08X: fast 0x%08X, exact 0x%08X", a[k], b[k], fast[k],
                              exact[k]);
                return why;
            }
    }
    return "";
}

// The first call takes whichever multiply-add path the host offers, the second forces the software
// one. On a host without the instruction both take the same path.
TEST(SpuSinglePrecision, ProductsOnEitherFastPath) {
    EXPECT_EQ(product_mismatch(), "");
    RUN_ISOLATED(({{"PS3_FP_SOFT_FMA", "1"}}), [] {
        // Without this check the second run could repeat the hardware path and still pass.
        ISO_CHECK(!spu_fma_hardware());
        std::string why = product_mismatch();
        // The body hands back a bool, so the explanation has to go to stderr.
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
        return why.empty();
    });
}

// Covers flushed denormal operands, the single default NaN for any NaN input or invalid operation,
// and the signs of the fused forms. With a = b = 2, dfnms computes c - a * b, so c = 5 gives 1;
// dfnma negates the whole sum, so zeros give -0.
TEST(SpuDoublePrecision, EdgeCases) {
    // The pattern 1 is the smallest denormal. Writing these as bits keeps them clear of any
    // conversion by the host.
    const uint64_t denormal = 1, two = bits(2.0), inf = 0x7FF0000000000000ull, ninf = 0xFFF0000000000000ull;
    // The mask of dftsv selects classes: 0x08 is +0, 0x03 both denormals and 0x40 NaN. A normal
    // number belongs to none, so even 0x7F gives 0. Tests and comparisons answer with all ones or
    // all zeros, and dfcgt compares denormals by value although arithmetic flushes them.
    struct {
        const char* what;
        // frds leaves its single in the high word and zero in the low one: 2^128 is too large for
        // an IEEE single and becomes infinity, 0x7F800000.
        uint64_t got, want;
    } cases[] = {
        {"denormal + 0 flushes", dword0(spu_dp_arith(dw(denormal, 0), dw(0, 0), SPU_DP_ADD)), 0},
        {"denormal * 2 flushes", dword0(spu_dp_arith(dw(denormal, 0), dw(two, 0), SPU_DP_MUL)), 0},
        {"inf - inf", dword0(spu_dp_arith(dw(inf, 0), dw(ninf, 0), SPU_DP_ADD)), SPU_DEFAULT_NAN},
        {"negative NaN", dword0(spu_dp_arith(dw(0xFFF0000000000001ull, 0), dw(0, 0), SPU_DP_ADD)), SPU_DEFAULT_NAN},
        {"NaN in rb", dword0(spu_dp_arith(dw(two, 0), dw(0x7FF4000000000000ull, 0), SPU_DP_SUB)), SPU_DEFAULT_NAN},
        {"overflow is infinity", dword0(spu_dp_arith(dw(0x7FE0000000000000ull, 0), dw(0x7FE0000000000000ull, 0),
                                                     SPU_DP_ADD)),
         inf},
        {"dfnms NaN keeps the default sign",
         dword0(spu_dp_madd(dw(0x7FF8000000000001ull, 0), dw(two, 0), dw(two, 0), SPU_DP_NMS)), SPU_DEFAULT_NAN},
        {"dfnma of zeros is -0", dword0(spu_dp_madd(dw(0, 0), dw(0, 0), dw(0, 0), SPU_DP_NMA)),
         0x8000000000000000ull},
        {"dfma", dword0(spu_dp_madd(dw(two, 0), dw(two, 0), dw(two, 0), SPU_DP_MA)), bits(6.0)},
        {"dfms", dword0(spu_dp_madd(dw(two, 0), dw(two, 0), dw(two, 0), SPU_DP_MS)), bits(2.0)},
        {"dfnms", dword0(spu_dp_madd(dw(two, 0), dw(two, 0), dw(bits(5.0), 0), SPU_DP_NMS)), bits(1.0)},
        {"dftsv +0 only", dword0(spu_dp_test_special(dw(0, 0), 0x08)), ~0ull},
        {"dftsv not -0", dword0(spu_dp_test_special(dw(0x8000000000000000ull, 0), 0x08)), 0},
        {"dftsv both denormal signs", dword0(spu_dp_test_special(dw(0x8000000000000001ull, 0), 0x03)), ~0ull},
        {"dftsv NaN", dword0(spu_dp_test_special(dw(0x7FF0000000000001ull, 0), 0x40)), ~0ull},
        {"dftsv normal is no class", dword0(spu_dp_test_special(dw(two, 0), 0x7F)), 0},
        {"dfceq +0 = -0", dword0(spu_dp_compare(dw(0, 0), dw(0x8000000000000000ull, 0), SPU_DP_EQ)), ~0ull},
        {"dfcgt NaN", dword0(spu_dp_compare(dw(0x7FF8000000000000ull, 0), dw(0, 0), SPU_DP_GT)), 0},
        {"dfcgt denormal by value", dword0(spu_dp_compare(dw(2, 0), dw(1, 0), SPU_DP_GT)), ~0ull},
        {"dfcmgt", dword0(spu_dp_compare(dw(bits(-3.0), 0), dw(two, 0), SPU_DP_MAG_GT)), ~0ull},
        {"fesd infinity", dword0(spu_dp_fesd(SpuReg{0x7F800000, 0, 0, 0})), inf},
        {"fesd NaN", dword0(spu_dp_fesd(SpuReg{0x7F800001, 0, 0, 0})), SPU_DEFAULT_NAN},
        {"fesd denormal", dword0(spu_dp_fesd(SpuReg{0x00000001, 0, 0, 0})), 0},
        {"fesd -0", dword0(spu_dp_fesd(SpuReg{0x80000000, 0, 0, 0})), 0x8000000000000000ull},
        {"fesd 1.5", dword0(spu_dp_fesd(SpuReg{0x3FC00000, 0, 0, 0})), bits(1.5)},
        {"frds 2^128", dword0(spu_dp_frds(dw(0x47F0000000000000ull, 0))), 0x7F80000000000000ull},
        {"frds NaN", dword0(spu_dp_frds(dw(0xFFF8000000000000ull, 0))), 0x7FC0000000000000ull},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what << std::hex << " got 0x" << c.got;
    // fesd reads words 0 and 2. The 0xFFFF in the words between must not reach the results, and
    // the second double comes out in words 2 and 3.
    SpuReg second = spu_dp_fesd(SpuReg{0, 0xFFFF, 0x3F800000, 0xFFFF});
    EXPECT_EQ(uint64_t{second[2]} << 32 | second[3], bits(1.0));
}

// Builds a double from a random sign and fraction and an exponent field within about 60 of the
// center.
double random_double(std::mt19937_64& g, int exponent_center) {
    uint64_t b = g();
    // The draw is made signed before 60 is subtracted, and the mask wraps the sum into 11 bits: -1
    // becomes 2047, the field of infinities and NaNs.
    uint64_t e = static_cast<uint64_t>((exponent_center + static_cast<int>(g() % 120) - 60) & 0x7FF);
    // One value in 16 takes any exponent field at all, zeros, denormals and infinities included.
    if (g() % 16 == 0) e = g() % 2048;
    // The mask keeps the sign and the 52 fraction bits, so the new exponent can be put in without
    // mixing with the old one.
    return dbl((b & 0x800FFFFFFFFFFFFFull) | e << 52);
}

// Needs the instruction as its reference, so it is skipped on a processor that lacks it.
TEST(SpuFusedMultiplyAdd, SoftwareMatchesTheInstruction) {
    if (!spu_fma_hardware()) GTEST_SKIP() << "this processor has no FMA3";
    std::mt19937_64 g(162);
    // The second row is an exact tie: (1 + 2^-52)^2 - 1 is 2^-51 + 2^-104, and 2^-104 is half a
    // unit in the last place of 2^-51. Rounding to even must drop it.
    struct {
        double a, b, c;
    } fixed[] = {
        {3.0, 1.0 / 3.0, -1.0},                   // product is exactly -c
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, -1.0},      // halfway cases near 1
        {0x1p-1000, 0x1p-60, 0x1p-1074},           // denormal results
        {0x1p1000, 0x1p30, -0x1p1023},             // near overflow
        {-0.0, 5.0, 0.0},
        {1e308, 10.0, -1e308},
    };
    // Comparing bits also checks the sign of a zero result, as in the row with -0.0, whose sum is
    // +0.
    for (auto& f : fixed)
        EXPECT_EQ(bits(soft_fma(f.a, f.b, f.c)), bits(host_fma(f.a, f.b, f.c))) << f.a << " " << f.b << " " << f.c;
    for (int i = 0; i < 200000; i++) {
        // Ranges over all exponent fields. The second factor is centered on 2046 - center, so the
        // two biases cancel and the product stays near 1 however large or small the factors are.
        int center = static_cast<int>(g() % 2048);
        // The addend's center goes through 823, 1023 and 1223, so it is mostly far below the
        // product, close to it or far above it.
        double a = random_double(g, center), b = random_double(g, 2046 - center), c = random_double(g, 1023 + (i % 3) * 200 - 200);
        double s = soft_fma(a, b, c), h = host_fma(a, b, c);
        // A value differs from itself just when it is a NaN. Two NaNs count as agreement whatever
        // their sign and payload, while a NaN on one side alone goes on to the comparison and
        // fails.
        if (s != s && h != h) continue;
        ASSERT_EQ(bits(s), bits(h)) << std::hexfloat << a << " " << b << " " << c;
    }
}

} // namespace
