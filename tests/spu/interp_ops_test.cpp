// The interpreter against hand-written vectors: each word comes from the assembler, each expected
// result from the instruction set's rules, worked out by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "spu/interp/insn.h"
#include "spu/interp/interp.h"
#include "spu_test_support.h"
#include "title/image/spu_asm.h"

namespace {

using title::spu_asm_ri;
using title::spu_asm_rr;
using title::spu_asm_rrr;

// Checks the interpreter one instruction at a time through tables of vectors. A row holds an
// assembled word, the values of its source registers, the destination's earlier value and the
// expected result. expect_vectors passes each row to run_one, which loads a fresh context,
// executes a single step and hands back the destination register for comparison word by word.
// Since no context is reused, rows do not depend on their order. The words are built with these
// fixed register numbers, and run_one loads the operands into the same registers, so the two must
// stay in step.
constexpr int RT = 3, RA = 4, RB = 5, RC = 6;
// Each byte holds its own position in the register, so a shifted or shuffled result shows directly
// where its bytes came from.
const SpuReg kBytes = {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
// Continues the numbering at 0x10, which matches the selectors shufb uses for the bytes of its
// second operand.
const SpuReg kBytesHi = {0x10111213, 0x14151617, 0x18191A1B, 0x1C1D1E1F};
// Fills the operands a row does not use, and also serves as the expected result when everything is
// shifted out or no element compares true.
const SpuReg kZero = {0, 0, 0, 0};

// The old destination value matters in two ways: some instructions read it, such as addx for its
// carry and iohl for the bits it keeps, and others must replace it completely, which a nonzero
// start makes visible.
struct Vector {
    const char* what;
    uint32_t word;
    SpuReg ra, rb, rc, rt;  // rt: the destination's value before the instruction
    SpuReg expect;
};

// Words left out are 0, so a result such as w(0xF) also demands that the other three words are
// clear.
SpuReg w(uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    return SpuReg{a, b, c, d};
}
// Assembles a three-register instruction on the fixed registers. Instructions with fewer operands
// use it too, and their rows leave the unused sources at kZero.
uint32_t rr(const char* m) { return spu_asm_rr(m, RT, RA, RB); }
// The immediate is passed unscaled and may be negative. What the instruction makes of its bits,
// such as sign extension, is what the rows check.
uint32_t ri(const char* m, int32_t imm) { return spu_asm_ri(m, RT, RA, imm); }
// For the four-operand instructions, where the destination has a field of its own next to three
// sources.
uint32_t rrr(const char* m) { return spu_asm_rrr(m, RT, RA, RB, RC); }

// Runs `word` once at local store 0x100 of a context without an image (no rejoin tests).
SpuReg run_one(const Vector& v) {
    TestSpu s(-1, 0x100);
    s.put32(0x100, v.word);
    s->gpr[RA] = v.ra;
    s->gpr[RB] = v.rb;
    s->gpr[RC] = v.rc;
    s->gpr[RT] = v.rt;
    EXPECT_EQ(spu_interp(s.get()), 0) << v.what;
    // None of the instructions tested here branches, so a single step must move the pc on by one
    // word.
    EXPECT_EQ(s->pc, 0x104u) << v.what;
    return s->gpr[RT];
}

// Uses EXPECT throughout, so one wrong word does not hide later rows, and each message carries the
// row's name, the word index and both values.
void expect_vectors(const Vector* table, size_t n) {
    for (size_t i = 0; i < n; i++) {
        SpuReg got = run_one(table[i]);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(got[k], table[i].expect[k]) << table[i].what << " word " << k << std::hex << " got 0x" << got[k]
                                                  << " want 0x" << table[i].expect[k];
    }
}

// The subtract forms compute rb minus ra: sf with 1 and 10 gives 9, and sfi 5 on 7 gives -2.
// Halfword forms keep carries inside their half, so 0xFFFF + 1 in the low half of ah leaves the
// upper half untouched.
TEST(SpuInterpOps, WordArithmeticCarriesAndBorrows) {
    // The extended forms take a carry from the low bit of the old rt. In addx, 0xFFFFFFFF + 0 + 1
    // wraps to 0. For borrows the sense is reversed: 1 means no borrow, so sfx with 5, 1 and a 0
    // there gives 5 - 1 - 1 = 3, and bg yields 1 where rb is at least ra.
    const Vector t[] = {
        {"a", rr("a"), w(1, 0xFFFFFFFF, 0x7FFFFFFF, 5), w(2, 1, 1, 0xFFFFFFFB), kZero, kZero, w(3, 0, 0x80000000, 0)},
        {"sf", rr("sf"), w(1, 2, 3, 4), w(10, 1, 3, 0), kZero, kZero, w(9, 0xFFFFFFFF, 0, 0xFFFFFFFC)},
        {"ai -16", ri("ai", -16), all(0x20), kZero, kZero, kZero, all(0x10)},
        {"sfi 5", ri("sfi", 5), all(7), kZero, kZero, kZero, all(0xFFFFFFFE)},
        {"ah", rr("ah"), all(0x0001FFFF), all(0x00010001), kZero, kZero, all(0x00020000)},
        {"ahi -1", ri("ahi", -1), all(0x00010000), kZero, kZero, kZero, all(0x0000FFFF)},
        {"sfh", rr("sfh"), all(0x00010002), all(0x00000001), kZero, kZero, all(0xFFFFFFFF)},
        {"sfhi 1", ri("sfhi", 1), all(0x00020001), kZero, kZero, kZero, all(0xFFFF0000)},
        {"addx", rr("addx"), w(0xFFFFFFFF, 5, 2, 3), w(0, 6, 3, 4), kZero, w(1, 0, 1, 0), w(0, 11, 6, 7)},
        {"sfx", rr("sfx"), w(1, 1, 5, 0), w(5, 5, 5, 0), kZero, w(1, 0, 1, 0), w(4, 3, 0, 0xFFFFFFFF)},
        {"cg", rr("cg"), w(0xFFFFFFFF, 1, 0x80000000, 0), w(1, 1, 0x80000000, 0), kZero, kZero, w(1, 0, 1, 0)},
        {"cgx", rr("cgx"), w(0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0), w(0, 1, 0, 0), kZero, w(1, 1, 0, 1),
         w(1, 1, 0, 0)},
        {"bg", rr("bg"), w(1, 2, 5, 0), w(1, 1, 6, 0xFFFFFFFF), kZero, kZero, w(1, 0, 1, 1)},
        {"bgx", rr("bgx"), w(5, 5, 4, 6), all(5), kZero, w(1, 0, 0, 1), w(1, 0, 1, 0)},
        {"clz", rr("clz"), w(0, 1, 0x80000000, 0x00010000), kZero, kZero, kZero, w(32, 31, 0, 15)},
        {"xshw", rr("xshw"), w(0x00008000, 0x12347FFF), kZero, kZero, kZero, w(0xFFFF8000, 0x7FFF)},
        {"xswd", rr("xswd"), w(7, 0x80000000, 9, 5), kZero, kZero, kZero, w(0xFFFFFFFF, 0x80000000, 0, 5)},
        {"xsbh", rr("xsbh"), all(0x00800007), kZero, kZero, kZero, all(0xFF800007)},
    };
    expect_vectors(t, std::size(t));
}

// Most of these multiply the low halfwords and ignore the upper ones, as 0x12340003 times 4 giving
// 12 shows, while the hh forms use the upper halves. The accumulating hh forms add the old rt: -1
// * 2 + 10 = 8.
TEST(SpuInterpOps, Multiplies) {
    // mpyh multiplies the upper half of ra by the lower half of rb and moves the product up 16
    // bits: 2 * 3 becomes 0x00060000. mpys keeps the upper half of the product with its sign, so
    // -1 * 1 stays -1. mpyui extends its immediate to a halfword and then treats it as unsigned: 2
    // * 0xFFFF = 0x1FFFE.
    const Vector t[] = {
        {"mpy", rr("mpy"), w(0x0000FFFF, 0x12340003, 0x7FFF, 0x8000), w(2, 4, 0x7FFF, 0x8000), kZero, kZero,
         w(0xFFFFFFFE, 12, 0x3FFF0001, 0x40000000)},
        {"mpyu", rr("mpyu"), all(0xABCDFFFF), all(0xFFFF), kZero, kZero, all(0xFFFE0001)},
        {"mpyh", rr("mpyh"), all(0x00020000), all(0x00000003), kZero, kZero, all(0x00060000)},
        {"mpys", rr("mpys"), w(0x4000, 0xFFFF), w(0x4000, 1), kZero, kZero, w(0x1000, 0xFFFFFFFF)},
        {"mpyhh", rr("mpyhh"), all(0xFFFF0000), all(0x00020000), kZero, kZero, all(0xFFFFFFFE)},
        {"mpyhha", rr("mpyhha"), all(0xFFFF0000), all(0x00020000), kZero, all(10), all(8)},
        {"mpyhhu", rr("mpyhhu"), all(0xFFFF0000), all(0xFFFF0000), kZero, kZero, all(0xFFFE0001)},
        {"mpyhhau", rr("mpyhhau"), all(0xFFFF0000), all(0xFFFF0000), kZero, all(1), all(0xFFFE0002)},
        {"mpyi -3", ri("mpyi", -3), all(7), kZero, kZero, kZero, all(0xFFFFFFEB)},
        {"mpyui -1", ri("mpyui", -1), all(2), kZero, kZero, kZero, all(0x1FFFE)},
        {"mpya", rrr("mpya"), all(3), all(0xFFFC), all(100), kZero, all(88)},
    };
    expect_vectors(t, std::size(t));
}

// The mask formers and the gather instructions are opposites, and both number elements from the
// left. fsm of binary 0101 sets words 1 and 3, while gb collects the low bits of 1, 0, 3, 2 into
// binary 1010, which is 0xA.
TEST(SpuInterpOps, BytesHalfwordsAndMasks) {
    // avgb rounds up, so 1 and 2 average to 2. sumb puts the sum of rb's bytes in the upper
    // halfword and that of ra's in the lower: 4 * 0x10 = 0x40 and 1 + 2 + 3 + 4 = 0xA. The gathers
    // and orx start from an rt of 7 to prove that the last three words are cleared.
    const Vector t[] = {
        {"cntb", rr("cntb"), all(0xFF010300), kZero, kZero, kZero, all(0x08010200)},
        {"avgb", rr("avgb"), all(0x00FF0102), all(0x01FF0203), kZero, kZero, all(0x01FF0203)},
        {"absdb", rr("absdb"), all(0x0A000510), all(0x050A0510), kZero, kZero, all(0x050A0000)},
        {"sumb", rr("sumb"), all(0x01020304), all(0x10101010), kZero, kZero, all(0x0040000A)},
        {"fsm", rr("fsm"), w(0x5), kZero, kZero, kZero, w(0, 0xFFFFFFFF, 0, 0xFFFFFFFF)},
        {"fsmh", rr("fsmh"), w(0xA5), kZero, kZero, kZero, w(0xFFFF0000, 0xFFFF0000, 0x0000FFFF, 0x0000FFFF)},
        {"fsmb", rr("fsmb"), w(0x8001), kZero, kZero, kZero, w(0xFF000000, 0, 0, 0x000000FF)},
        {"fsmbi", ri("fsmbi", 0xF00F), kZero, kZero, kZero, kZero, w(0xFFFFFFFF, 0, 0, 0xFFFFFFFF)},
        {"gb", rr("gb"), w(1, 0, 3, 2), kZero, kZero, all(7), w(0xA)},
        {"gbh", rr("gbh"), w(0x00010000, 0x00000001, 0, 0x00010001), kZero, kZero, all(7), w(0x93)},
        {"gbb", rr("gbb"), w(0x01000000, 0, 0, 1), kZero, kZero, all(7), w(0x8001)},
        {"orx", rr("orx"), w(1, 2, 4, 8), kZero, kZero, all(7), w(0xF)},
    };
    expect_vectors(t, std::size(t));
}

TEST(SpuInterpOps, LogicalAndSelect) {
    // The first four digits of the pair run through the input combinations 1/1, 0/1, 1/0 and 0/0,
    // so a single row covers an operation's whole truth table.
    const SpuReg x = all(0xF0F0FF00), y = all(0xFF00F0F0);
    // Byte and halfword immediates are repeated across the register after being cut to the
    // element's width: andhi 0x1FF turns 0x1234 into 0x0034. selb takes rb where the mask bit is 1
    // and ra where it is 0, so 0xFF and 0x00 under mask 0x0F make 0xF0.
    const Vector t[] = {
        {"and", rr("and"), x, y, kZero, kZero, all(0xF000F000)},
        {"andc", rr("andc"), x, y, kZero, kZero, all(0x00F00F00)},
        {"or", rr("or"), x, y, kZero, kZero, all(0xFFF0FFF0)},
        {"orc", rr("orc"), x, y, kZero, kZero, all(0xF0FFFF0F)},
        {"xor", rr("xor"), x, y, kZero, kZero, all(0x0FF00FF0)},
        {"nand", rr("nand"), x, y, kZero, kZero, all(0x0FFF0FFF)},
        {"nor", rr("nor"), x, y, kZero, kZero, all(0x000F000F)},
        {"eqv", rr("eqv"), x, y, kZero, kZero, all(0xF00FF00F)},
        {"andbi", ri("andbi", 0x0F), all(0x12345678), kZero, kZero, kZero, all(0x02040608)},
        {"andhi", ri("andhi", 0x1FF), all(0x12345678), kZero, kZero, kZero, all(0x00340078)},
        {"andi -2", ri("andi", -2), all(0xFF), kZero, kZero, kZero, all(0xFE)},
        {"orbi", ri("orbi", 0x80), kZero, kZero, kZero, kZero, all(0x80808080)},
        {"orbi -1 keeps its low byte", ri("orbi", -1), kZero, kZero, kZero, kZero, all(0xFFFFFFFF)},
        {"orhi", ri("orhi", -2), kZero, kZero, kZero, kZero, all(0xFFFEFFFE)},
        {"ori", ri("ori", 0x155), all(0x1000), kZero, kZero, kZero, all(0x1155)},
        {"xorbi", ri("xorbi", 0xFF), all(0x0F0F0F0F), kZero, kZero, kZero, all(0x0F0F0F0F ^ 0xFFFFFFFF)},
        {"xorhi", ri("xorhi", 1), all(0x00010001), kZero, kZero, kZero, kZero},
        {"xori", ri("xori", -1), all(0x12345678), kZero, kZero, kZero, all(0xEDCBA987)},
        {"selb", rrr("selb"), all(0xFFFF0000), all(0x00FF00FF), all(0x0F0F0F0F), kZero, all(0xF0FF000F)},
    };
    expect_vectors(t, std::size(t));
}

TEST(SpuInterpOps, ShufbPatternsUseTheByteOrder) {
    // Selectors below 0x80 use only their low five bits, so 0x3F, 0x5F and 0x7F all pick byte
    // 0x1F. Those with the top bit set make constants instead: 0x80 and 0x9F give 0x00, 0xC0 gives
    // 0xFF and 0xE0 gives 0x80. The second row repeats one pattern, which swaps the halves of the
    // first word into all four.
    const Vector t[] = {
        {"shufb", rrr("shufb"), kBytes, kBytesHi, w(0x1F00C0E0, 0x80031013, 0x0F0E0D0C, 0x9F3F5F7F), kZero,
         w(0x1F00FF80, 0x00031013, 0x0F0E0D0C, 0x001F1F1F)},
        {"shufb halfword swap", rrr("shufb"), kBytes, kBytesHi, all(0x02030001), kZero, all(0x02030001)},
    };
    expect_vectors(t, std::size(t));
}

// A true element becomes all ones and a false one all zeros, at the width compared. Signed and
// unsigned forms get the same operands: 0x80000000 is below 0x7FFFFFFF for cgt but above it for
// clgt.
TEST(SpuInterpOps, Compares) {
    // Immediates are sign-extended even for the unsigned compares, so clgti -1 compares with
    // 0xFFFFFFFF and can never be true. The same extension makes ceqi -1 match 0xFFFFFFFF and not
    // 0x3FF.
    const Vector t[] = {
        {"ceq", rr("ceq"), w(1, 2, 3, 4), w(1, 0, 3, 5), kZero, kZero, w(0xFFFFFFFF, 0, 0xFFFFFFFF, 0)},
        {"ceqi -1", ri("ceqi", -1), w(0xFFFFFFFF, 0x3FF), kZero, kZero, kZero, w(0xFFFFFFFF, 0)},
        {"cgt", rr("cgt"), w(0xFFFFFFFF, 1, 0x80000000, 5), w(0, 0, 0x7FFFFFFF, 5), kZero, kZero, w(0, 0xFFFFFFFF)},
        {"clgt", rr("clgt"), w(0xFFFFFFFF, 1, 0x80000000, 5), w(0, 0, 0x7FFFFFFF, 5), kZero, kZero,
         w(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)},
        {"cgti -1", ri("cgti", -1), w(0, 0xFFFFFFFF), kZero, kZero, kZero, w(0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF)},
        {"clgti -1", ri("clgti", -1), w(0xFFFFFFFE, 0xFFFFFFFF), kZero, kZero, kZero, kZero},
        {"ceqh", rr("ceqh"), all(0x12340001), all(0x12340000), kZero, kZero, all(0xFFFF0000)},
        {"ceqhi -1", ri("ceqhi", -1), all(0xFFFF0001), kZero, kZero, kZero, all(0xFFFF0000)},
        {"cgth", rr("cgth"), all(0x80000001), kZero, kZero, kZero, all(0x0000FFFF)},
        {"cgthi", ri("cgthi", 1), all(0x00020001), kZero, kZero, kZero, all(0xFFFF0000)},
        {"clgth", rr("clgth"), all(0x80000001), kZero, kZero, kZero, all(0xFFFFFFFF)},
        {"clgthi -1", ri("clgthi", -1), all(0xFFFF0000), kZero, kZero, kZero, kZero},
        {"ceqb", rr("ceqb"), all(0x7F007F01), all(0x7F000000), kZero, kZero, all(0xFFFF0000)},
        {"ceqbi", ri("ceqbi", 0x7F), all(0x7F007F00), kZero, kZero, kZero, all(0xFF00FF00)},
        {"cgtb", rr("cgtb"), all(0x80017F00), kZero, kZero, kZero, all(0x00FFFF00)},
        {"cgtbi -1", ri("cgtbi", -1), all(0x80FF0001), kZero, kZero, kZero, all(0x0000FFFF)},
        {"clgtb", rr("clgtb"), all(0x80017F00), kZero, kZero, kZero, all(0xFFFFFF00)},
        {"clgtbi", ri("clgtbi", 0x7F), all(0x80FF7F00), kZero, kZero, kZero, all(0xFFFF0000)},
    };
    expect_vectors(t, std::size(t));
}

// Word shifts use six bits of the count, so 32 to 63 clear the word while 64 acts as 0 and leaves
// it alone. Halfword shifts use five, so 16 clears. Rotates wrap at the element's width: 33 acts
// as 1.
TEST(SpuInterpOps, ShiftCountsAtAndBeyondTheWidth) {
    // The right shifts take the negated count: 0xFFFFFFFF is -1 and shifts by 1, and 0xFFFFFFE0 is
    // -32 and shifts everything out. What remains is 0 for the logical forms and copies of the
    // sign for the algebraic ones, so rotma turns 0x80000000 into 0xFFFFFFFF there.
    const Vector t[] = {
        {"shl", rr("shl"), w(1, 1, 1, 0x80000001), w(31, 32, 63, 64), kZero, kZero, w(0x80000000, 0, 0, 0x80000001)},
        {"shli", ri("shli", 4), all(0x0F000001), kZero, kZero, kZero, all(0xF0000010)},
        {"shli -1 is 63", ri("shli", -1), all(0xFFFFFFFF), kZero, kZero, kZero, kZero},
        {"shlh", rr("shlh"), all(0x00010001), all(0x000F0010), kZero, kZero, all(0x80000000)},
        {"shlhi", ri("shlhi", 15), all(0x00010003), kZero, kZero, kZero, all(0x80008000)},
        {"rot", rr("rot"), all(0x80000001), w(1, 33, 32, 31), kZero, kZero, w(3, 3, 0x80000001, 0xC0000000)},
        {"roti -1", ri("roti", -1), all(0x80000001), kZero, kZero, kZero, all(0xC0000000)},
        {"roth", rr("roth"), all(0x80010001), all(0x00010011), kZero, kZero, all(0x00030002)},
        {"rothi", ri("rothi", 4), all(0x12348001), kZero, kZero, kZero, all(0x23410018)},
        {"rotm", rr("rotm"), all(0x80000000), w(0xFFFFFFFF, 0xFFFFFFE0, 0, 0xFFFFFFC1), kZero, kZero,
         w(0x40000000, 0, 0x80000000, 0)},
        {"rotma", rr("rotma"), all(0x80000000), w(0xFFFFFFFF, 0xFFFFFFE0, 0, 0xFFFFFFC1), kZero, kZero,
         w(0xC0000000, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFF)},
        {"rotmi -4", ri("rotmi", -4), all(0x80), kZero, kZero, kZero, all(0x8)},
        {"rotmai -31", ri("rotmai", -31), w(0x80000000, 0x7FFFFFFF), kZero, kZero, kZero, w(0xFFFFFFFF, 0)},
        {"rothm", rr("rothm"), all(0x80008000), all(0xFFFFFFF0), kZero, kZero, all(0x40000000)},
        {"rotmah", rr("rotmah"), all(0x80008000), all(0xFFFFFFF0), kZero, kZero, all(0xC000FFFF)},
        {"rothmi -8", ri("rothmi", -8), all(0x8000FF00), kZero, kZero, kZero, all(0x008000FF)},
        {"rotmahi -8", ri("rotmahi", -8), all(0x8000FF00), kZero, kZero, kZero, all(0xFF80FFFF)},
    };
    expect_vectors(t, std::size(t));
}

TEST(SpuInterpOps, QuadwordShiftsAndRotates) {
    // kBytes moved three bytes to the left with zeros coming in. The register, immediate and
    // bit-count forms must all produce this same value.
    const SpuReg left3 = w(0x03040506, 0x0708090A, 0x0B0C0D0E, 0x0F000000);
    // kBytes moved three bytes to the right, shared by the forms that take their counts negated.
    const SpuReg right3 = w(0x00000000, 0x01020304, 0x05060708, 0x090A0B0C);
    // kBytes rotated left by one byte, so byte 0x00 returns at the right end. A count of 17 must
    // match it, because quadword rotates wrap at 16.
    const SpuReg rot1 = w(0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F00);
    // The bi byte forms take a count in bits and divide it by 8, so 24 moves three bytes. The bit
    // shifts use only the low three bits, so 11 acts as 3. Bits cross word borders: shifting left
    // by 3 brings the top bit of word 1 into word 0 as 4, and a right shift by 1 moves the low bit
    // of word 0 to the top of word 1.
    const Vector t[] = {
        {"shlqby 3", rr("shlqby"), kBytes, w(3), kZero, kZero, left3},
        {"shlqby 16", rr("shlqby"), kBytes, w(16), kZero, kZero, kZero},
        {"shlqby 32 wraps to 0", rr("shlqby"), kBytes, w(32), kZero, kZero, kBytes},
        {"shlqbyi 3", ri("shlqbyi", 3), kBytes, kZero, kZero, kZero, left3},
        {"shlqbybi 24", rr("shlqbybi"), kBytes, w(24), kZero, kZero, left3},
        {"shlqbi 11", rr("shlqbi"), w(0x80000000, 0x80000000, 0, 1), w(11), kZero, kZero, w(4, 0, 0, 8)},
        {"shlqbii 3", ri("shlqbii", 3), w(0x80000000, 0x80000000, 0, 1), kZero, kZero, kZero, w(4, 0, 0, 8)},
        {"rotqby 17", rr("rotqby"), kBytes, w(17), kZero, kZero, rot1},
        {"rotqbyi 1", ri("rotqbyi", 1), kBytes, kZero, kZero, kZero, rot1},
        {"rotqbybi 8", rr("rotqbybi"), kBytes, w(8), kZero, kZero, rot1},
        {"rotqbi 1", rr("rotqbi"), w(0x80000000, 0, 0, 1), w(1), kZero, kZero, w(0, 0, 0, 3)},
        {"rotqbii 1", ri("rotqbii", 1), w(0x80000000, 0, 0, 1), kZero, kZero, kZero, w(0, 0, 0, 3)},
        {"rotqmby -3", rr("rotqmby"), kBytes, w(0xFFFFFFFD), kZero, kZero, right3},
        {"rotqmbyi -3", ri("rotqmbyi", -3), kBytes, kZero, kZero, kZero, right3},
        {"rotqmbyi -16", ri("rotqmbyi", -16), kBytes, kZero, kZero, kZero, kZero},
        {"rotqmbybi -24", rr("rotqmbybi"), kBytes, w(0xFFFFFFE8), kZero, kZero, right3},
        {"rotqmbi -1", rr("rotqmbi"), w(1, 0, 0, 0), w(0xFFFFFFFF), kZero, kZero, w(0, 0x80000000, 0, 0)},
        {"rotqmbii -7", ri("rotqmbii", -7), w(0x80, 0, 0, 0), kZero, kZero, kZero, w(1, 0, 0, 0)},
    };
    expect_vectors(t, std::size(t));
}

// The insertion controls are patterns for shufb. Selectors 0x10 to 0x1F keep the old quadword, and
// the low numbers mark where the new element goes. The position comes from the low four bits of
// the address sum, aligned down to the element's size: cwd with 3 + 0x100C reaches offset 0xF and
// so starts at byte 12.
TEST(SpuInterpOps, ConstantsAndInsertionControls) {
    // iohl keeps the upper half already in rt, while ilhu must replace the whole word, so both
    // start from a nonzero rt. The final rows use the same idea: fscrrd and mfspr have to write
    // zeros over the 9s, and nop has to leave them.
    const Vector t[] = {
        {"il -1", ri("il", -1), kZero, kZero, kZero, kZero, all(0xFFFFFFFF)},
        {"il 0x7FFF", ri("il", 0x7FFF), kZero, kZero, kZero, kZero, all(0x7FFF)},
        {"ilh", ri("ilh", 0x8001), kZero, kZero, kZero, kZero, all(0x80018001)},
        {"ilhu", ri("ilhu", 0x8001), kZero, kZero, kZero, all(0xFFFF), all(0x80010000)},
        {"iohl", ri("iohl", 0xABCD), kZero, kZero, kZero, all(0x12340000), all(0x1234ABCD)},
        {"ila", ri("ila", 0x3FFFF), kZero, kZero, kZero, kZero, all(0x3FFFF)},
        {"cbd", ri("cbd", 0), all(0x1003), kZero, kZero, kZero, w(0x10111203, 0x14151617, 0x18191A1B, 0x1C1D1E1F)},
        {"chd", ri("chd", 0), all(0x1006), kZero, kZero, kZero, w(0x10111213, 0x14150203, 0x18191A1B, 0x1C1D1E1F)},
        {"cwd", ri("cwd", 3), all(0x100C), kZero, kZero, kZero, w(0x10111213, 0x14151617, 0x18191A1B, 0x00010203)},
        {"cdd", ri("cdd", 8), kZero, kZero, kZero, kZero, w(0x10111213, 0x14151617, 0x00010203, 0x04050607)},
        {"cbx", rr("cbx"), all(1), all(2), kZero, kZero, w(0x10111203, 0x14151617, 0x18191A1B, 0x1C1D1E1F)},
        {"chx", rr("chx"), all(3), all(4), kZero, kZero, w(0x10111213, 0x14150203, 0x18191A1B, 0x1C1D1E1F)},
        {"cwx", rr("cwx"), all(0xFFFFFFFF), all(5), kZero, kZero, w(0x10111213, 0x00010203, 0x18191A1B, 0x1C1D1E1F)},
        {"cdx", rr("cdx"), all(0x17), all(0), kZero, kZero, w(0x00010203, 0x04050607, 0x18191A1B, 0x1C1D1E1F)},
        {"fscrrd", rr("fscrrd"), kZero, kZero, kZero, all(9), kZero},
        {"mfspr", rr("mfspr"), kZero, kZero, kZero, all(9), kZero},
        {"nop", rr("nop"), kZero, kZero, kZero, all(9), all(9)},
    };
    expect_vectors(t, std::size(t));
}

} // namespace
