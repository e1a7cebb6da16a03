/*
 * Checks the functions that read fragment program microcode without translating it (length,
 * texture masks, hash keys, embedded constants) and the constant-buffer range arithmetic. Most
 * microcode tests assemble a few instructions with fp_assemble and pass the raw bytes with a
 * length to the functions under test. An instruction takes 16 bytes and an embedded constant
 * another 16 right behind it, and the expected sizes and cut-off cases rest on that layout.
 * Several tests shorten the length on purpose to pin down what happens at the edge.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/process.h"
#include "rsx/fp_analysis.h"
#include "rsx/fp_decode.h"
#include "rsx/fp_translate.h"
#include "rsx/rsx_asm.h"
#include "rsx/rsx_corpus.h"
#include "rsx/shader_types.h"

namespace {

FpOp tex(uint32_t opcode, uint32_t unit) {
    FpOp op = fp_op(opcode, 1, {fin(4)});
    op.unit = unit;
    return op;
}

// The embedded constant makes this instruction 32 bytes long instead of 16, which the byte counts
// in the tests depend on. Only the first component is set here.
FpOp with_constant(float x) {
    FpOp op = fp_op(FP_ADD, 0, {fin(1), fconst()});
    op.constant[0] = x;
    return op;
}

uint32_t len(const std::vector<uint8_t>& v) {
    return uint32_t(v.size());
}

TEST(rsx_FpAnalysis, Length) {
    const auto one = fp_assemble({with_constant(1.0f)});
    EXPECT_EQ(shader_fp_length(one.data(), 32), 32u);
    // The end instruction itself fits in 16 bytes and only its constant is cut off, so the result
    // is the given limit and not 0.
    EXPECT_EQ(shader_fp_length(one.data(), 16), 16u);
    // 16 + 32 + 16 = 64 bytes. A larger limit does not lengthen the result, while 48 stops just
    // before the final MOV, so no end instruction is found and the result is 0.
    const auto code =
        fp_assemble({fp_op(FP_MOV, 1, {fin(1)}), with_constant(2.0f), fp_op(FP_MOV, 0, {fr(1)})});
    EXPECT_EQ(shader_fp_length(code.data(), len(code) + 64), 64u);
    EXPECT_EQ(shader_fp_length(code.data(), 48), 0u);
    EXPECT_EQ(shader_fp_length(nullptr, 64), 0u);
}

TEST(rsx_FpAnalysis, TextureMasks) {
    // Units 2 and 7 are sampled twice, 5 and 9 once, so only the first two belong in the reuse
    // mask. The ADD in the middle makes the scan step over a constant block to reach unit 9.
    const auto code =
        fp_assemble({tex(FP_TEX, 2), tex(FP_TXP, 2), tex(FP_TXB, 5), tex(FP_TXL, 7), tex(FP_TXL, 7),
                     with_constant(0), tex(FP_TXD, 9), fp_op(FP_MOV, 0, {fr(1)})});
    EXPECT_EQ(shader_fp_texture_mask(code.data(), len(code)), (1u << 2) | (1u << 5) | (1u << 7) | (1u << 9));
    EXPECT_EQ(shader_fp_texture_reuse_mask(code.data(), len(code)), (1u << 2) | (1u << 7));
    const auto edge = fp_assemble({tex(FP_TEX, 2), tex(FP_TEX, 2), tex(FP_TEX, 5)});
    EXPECT_EQ(shader_fp_texture_reuse_mask(edge.data(), len(edge)), 0x4u);
    // The flow-control page counts for the texture mask only.
    FpOp second = fp_flow(0x40 | FP_TEX, 7);
    second.unit = 3;
    const auto page2 = fp_assemble({second, tex(FP_TEX, 3)});
    EXPECT_EQ(shader_fp_texture_mask(page2.data(), len(page2)), 0x8u);
    EXPECT_EQ(shader_fp_texture_reuse_mask(page2.data(), len(page2)), 0u);
    EXPECT_EQ(shader_fp_texture_mask(nullptr, 16), 0u);
}

TEST(rsx_FpAnalysis, KeysIgnoreEmbeddedConstants) {
    // Programs a and b differ only in the constant and must share a key. Program c reads another
    // input register, which is a real change of code and must give another key.
    const auto a = fp_assemble({fp_op(FP_MOV, 1, {fin(1)}), with_constant(1.0f), fp_op(FP_MOV, 0, {fr(1)})});
    const auto b = fp_assemble({fp_op(FP_MOV, 1, {fin(1)}), with_constant(7.0f), fp_op(FP_MOV, 0, {fr(1)})});
    const auto c = fp_assemble({fp_op(FP_MOV, 1, {fin(2)}), with_constant(1.0f), fp_op(FP_MOV, 0, {fr(1)})});
    EXPECT_EQ(shader_fp_hash64(a.data(), len(a), 1), shader_fp_hash64(b.data(), len(b), 1));
    EXPECT_EQ(shader_fp_hash32(a.data(), len(a)), shader_fp_hash32(b.data(), len(b)));
    EXPECT_NE(shader_fp_hash64(a.data(), len(a), 1), shader_fp_hash64(c.data(), len(c), 1));
    // The third argument is mixed into the 64-bit key, so the same microcode gets different keys
    // for 1 and 2.
    EXPECT_NE(shader_fp_hash64(a.data(), len(a), 1), shader_fp_hash64(a.data(), len(a), 2));
    EXPECT_NE(shader_fp_hash32(a.data(), len(a)), shader_fp_hash32(c.data(), len(c)));
    // Bytes after the end instruction take no part.
    auto tail = a;
    tail.resize(tail.size() + 16, 0xAB);
    EXPECT_EQ(shader_fp_hash64(tail.data(), len(tail), 1), shader_fp_hash64(a.data(), len(a), 1));
    EXPECT_EQ(shader_fp_hash32(tail.data(), len(tail)), shader_fp_hash32(a.data(), len(a)));
}

TEST(rsx_FpAnalysis, Hash64Failures) {
    const auto a = fp_assemble({with_constant(1.0f)});
    // Zero is the failure value of the 64-bit hash, so a good program must not produce it here. 15
    // bytes are less than one instruction.
    EXPECT_NE(shader_fp_hash64(a.data(), 32, 0), 0u);
    EXPECT_EQ(shader_fp_hash64(nullptr, 32, 0), 0u);
    EXPECT_EQ(shader_fp_hash64(a.data(), 15, 0), 0u);
    EXPECT_EQ(shader_fp_hash64(a.data(), 16, 0), 0u); // constant past the length
    // The second argument of fp_assemble leaves out the end mark, so the scan runs out of bytes at
    // 16 and fails.
    const auto no_end = fp_assemble({fp_op(FP_MOV, 0, {fin(1)})}, true);
    EXPECT_EQ(shader_fp_hash64(no_end.data(), 16, 0), 0u);
    // 2048 instructions with a constant each, 65536 bytes in all, still get a key; one instruction
    // more gives 0.
    const auto many = fp_assemble(std::vector<FpOp>(2049, with_constant(1.0f)));
    EXPECT_EQ(shader_fp_hash64(many.data(), len(many), 0), 0u);
    const auto most = fp_assemble(std::vector<FpOp>(2048, with_constant(1.0f)));
    EXPECT_NE(shader_fp_hash64(most.data(), len(most), 0), 0u);
    // The 32-bit hash answers null with a fixed nonzero value, so a caller cannot detect failure
    // by comparing with zero.
    EXPECT_EQ(shader_fp_hash32(nullptr, 16), 0x811C9DC5u);
}

TEST(rsx_FpAnalysis, ConstantExtraction) {
    const auto code = fp_assemble({with_constant(1.5f), with_constant(NAN), with_constant(-2.0f)});
    float k[4][4] = {};
    // The counter is not reset between calls, so the test compares the difference: the single NaN
    // raises it by one and is stored as 0.
    const uint64_t before = shader_fp_sanitized_count();
    EXPECT_EQ(shader_fp_extract_fpk(code.data(), len(code), k, 4), 3u);
    EXPECT_EQ(k[0][0], 1.5f);
    EXPECT_EQ(k[1][0], 0.0f);
    EXPECT_EQ(k[2][0], -2.0f);
    EXPECT_EQ(shader_fp_sanitized_count() - before, 1u);
    // The capacity bounds the returned count as well: three constants exist, but room for two
    // yields 2.
    float two[2][4] = {};
    EXPECT_EQ(shader_fp_extract_fpk(code.data(), len(code), two, 2), 2u);

    FpConstantTable table;
    EXPECT_EQ(shader_fp_constants(code.data(), len(code), &table), 3u);
    EXPECT_EQ(table.count, 3u);
    EXPECT_EQ(table.values[2][0], -2.0f);
    // Dropping 16 bytes removes exactly the last constant and leaves its instruction in place. The
    // table reader treats that as a failure instead of filling in zeros.
    EXPECT_EQ(shader_fp_constants(code.data(), len(code) - 16, &table), kShaderFail);
}

// A flow-control instruction whose source words have the constant type carries no constant, for
// every reader of the microcode alike.
TEST(rsx_FpAnalysis, FlowControlCarriesNoConstant) {
    // The operand fields claim a constant, yet no constant block follows the CAL, as the 32-byte
    // size asserted below confirms.
    FpOp cal = fp_flow(FP_CAL, 7);
    cal.src[0] = fconst();
    cal.w2 = FP_SRC_CONST;
    const auto two = fp_assemble({cal, fp_op(FP_MOV, 0, {fin(1)})});
    ASSERT_EQ(len(two), 32u);
    // A reader that believed the operand type would skip the MOV as if it were a constant, and so
    // miss the end instruction.
    EXPECT_EQ(shader_fp_length(two.data(), 32), 32u);
    EXPECT_NE(shader_fp_hash64(two.data(), 32, 0), 0u);
    EXPECT_EQ(shader_fp_constants(two.data(), 32, nullptr), 0u);

    FpOp add = with_constant(3.0f);
    add.src[0] = fr(1);
    // Skipping 16 bytes after the CAL would swallow the TEX, and the mask would lose bit 3.
    const auto code = fp_assemble({cal, tex(FP_TEX, 3), add});
    EXPECT_EQ(shader_fp_texture_mask(code.data(), len(code)), 0x8u);
    float k[4][4] = {};
    EXPECT_EQ(shader_fp_extract_fpk(code.data(), len(code), k, 4), 1u);
    EXPECT_EQ(k[0][0], 3.0f);
    std::vector<char> out(65536);
    uint32_t n = 0;
    // The return value counts instructions, here 3, while the last argument receives the number of
    // constants, here 1.
    EXPECT_EQ(shader_fp_to_hlsl_consts(code.data(), len(code), 0x40, 0, out.data(), 65536, &n), 3u);
    EXPECT_EQ(n, 1u);
    const std::string text(out.data());
    EXPECT_NE(text.find("rsx_tex[3].Sample(rsx_samp[3], "), std::string::npos);
    EXPECT_NE(text.find("float4 fp_constants[1];"), std::string::npos);
    EXPECT_NE(text.find("((r[1]).xyzw) + ((fp_constants[0]).xyzw)"), std::string::npos) << text;
}

// FP_KDBG logs the first three extractions, one line per constant counted: those past the
// capacity too, and one cut off by the length as the zeros the translator reads.
TEST(rsx_FpAnalysis, ConstantLogListsEveryCountedConstant) {
    // The body runs in a child process, so the environment variable does not reach the other
    // tests. _Exit need not flush streams, hence the explicit fflush. The pattern is anchored at
    // both ends, so the fourth extraction must print nothing.
    EXPECT_EXIT(
        {
            host_setenv("FP_KDBG", "1");
            const auto three = fp_assemble({with_constant(1.5f), with_constant(0.25f), with_constant(-2.0f)});
            const auto& cut = fp_case("fp_const_cut").code;
            const auto none = fp_assemble({fp_op(FP_MOV, 0, {fin(1)})});
            float k[2][4];
            shader_fp_extract_fpk(three.data(), len(three), k, 2);
            shader_fp_extract_fpk(cut.data(), len(cut), k, 2);
            shader_fp_extract_fpk(none.data(), len(none), k, 2);
            shader_fp_extract_fpk(three.data(), len(three), k, 2);
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^\\[FPK\\] 3 consts\n"
        "   k\\[ 0\\] = \\(1.5 0 0 0\\)\n   k\\[ 1\\] = \\(0.25 0 0 0\\)\n   k\\[ 2\\] = \\(-2 0 0 0\\)\n"
        "\\[FPK\\] 1 consts\n   k\\[ 0\\] = \\(0 0 0 0\\)\n"
        "\\[FPK\\] 0 consts\n$");
}

TEST(rsx_FpAnalysis, ConstToFloat) {
    EXPECT_EQ(shader_fp_const_to_float(0x3C00, 14), 1.0f);
    // Encoding 14 uses only the low 16 bits as a half float: 0xFFFFC000 is read as 0xC000, which
    // is -2.
    EXPECT_EQ(shader_fp_const_to_float(0xFFFFC000, 14), -2.0f);
    // The smallest and the largest half subnormals, 1 and 1023 times 2^-24, must come out exactly
    // and not be flushed to zero.
    EXPECT_EQ(shader_fp_const_to_float(0x0001, 14), std::ldexp(1.0f, -24));
    EXPECT_EQ(shader_fp_const_to_float(0x03FF, 14), std::ldexp(1023.0f, -24));
    EXPECT_TRUE(std::isinf(shader_fp_const_to_float(0x7C00, 14)));
    EXPECT_TRUE(std::isnan(shader_fp_const_to_float(0x7E00, 14)));
    EXPECT_EQ(shader_fp_const_to_float(0x3F800000, 15), 1.0f);
    EXPECT_EQ(shader_fp_const_to_float(0xC0000000, 16), -2.0f);
    // Encoding 8 takes the low byte, 0x80 = 128, and divides it by 255.
    EXPECT_EQ(shader_fp_const_to_float(0x12345680, 8), 128.0f / 255.0f);
}

TEST(rsx_FpAnalysis, ConstantBufferRanges) {
    // The result is 1 when the range fits, 0 when it does not fit at this offset though the buffer
    // is large enough, and -1 when the request can never succeed or an output pointer is null.
    uint32_t off = 0, size = 0;
    EXPECT_EQ(shader_cb_range_round256(0, 1024, 1, &off, &size), 1);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(shader_cb_range_round256(900, 1024, 200, &off, &size), 0);
    EXPECT_EQ(shader_cb_range_round256(0, 1024, 0, &off, &size), -1);
    EXPECT_EQ(shader_cb_range_round256(0, 1024, 1025, &off, &size), -1);
    // Rounding 0xFFFFFF01 up to a multiple of 256 would pass the 32-bit limit and wrap to 0, so it
    // has to be refused.
    EXPECT_EQ(shader_cb_range_round256(0, 0xFFFFFFFFu, 0xFFFFFF01u, &off, &size), -1);
    EXPECT_EQ(shader_cb_range_round256(0, 1024, 1, nullptr, &size), -1);
    EXPECT_EQ(shader_cb_range_round256(768, 1024, 256, &off, &size), 1);
    EXPECT_EQ(off, 768u);
    EXPECT_EQ(shader_cb_range_check256(256, 1024, 512, &off), 1);
    EXPECT_EQ(off, 256u);
    EXPECT_EQ(shader_cb_range_check256(768, 1024, 512, &off), 0);
    // The check variant does not round: a size such as 100, not a multiple of 256, is an error.
    EXPECT_EQ(shader_cb_range_check256(0, 1024, 100, &off), -1);
    EXPECT_EQ(shader_cb_range_check256(0, 1024, 0, &off), -1);
    EXPECT_EQ(shader_cb_range_check256(0, 256, 512, &off), -1);
    EXPECT_EQ(shader_cb_range_check256(0, 1024, 256, nullptr), -1);
    // In 32 bits 0xFFFFFF00 + 512 wraps to 256 and would seem to fit; the expected 0 shows that
    // the end must be compared without wrapping.
    EXPECT_EQ(shader_cb_range_check256(0xFFFFFF00u, 0xFFFFFFFFu, 512, &off), 0);
}

} // namespace
