/*
 * Checks the translation of fragment program microcode to HLSL by searching the generated text for
 * exact fragments. Most tests build instructions, change single fields, assemble them and pass the
 * bytes through the fp helper, which returns the translator's result together with the text. On
 * success that result is the number of instructions translated, on failure kShaderFail. The cases
 * go from single moves over constants, result writes, texture samples and flow control to bad
 * arguments, and end by comparing the convenience entry points with the general one. Whitespace
 * and parentheses are part of the expected text.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "rsx/fp_decode.h"
#include "rsx/fp_translate.h"
#include "rsx/rsx_asm.h"
#include "rsx/rsx_corpus.h"
#include "rsx/shader_types.h"
#include "test_support.h"

namespace {

struct FpResult {
    uint32_t ret;
    std::string text;
};

// The default control value is a special case, not a set of flags: although it contains bit 0x40,
// a program that writes h[0] still gets its output from h[0].
FpResult fp(const std::vector<uint8_t>& code, uint32_t control = 0xFFFFFFFFu, uint32_t cube = 0,
            uint32_t mode = 0, uint32_t capacity = 65536, uint32_t* constants = nullptr) {
    // With capacity 0 the vector still holds one byte, so the translator gets a valid pointer and
    // fails because of the capacity, not because of null.
    std::vector<char> out(capacity ? capacity : 1);
    const uint32_t r = shader_fp_to_hlsl(code.data(), uint32_t(code.size()), control, cube, mode, out.data(),
                                         capacity, constants);
    return {r, r == kShaderFail ? std::string() : std::string(out.data())};
}

TEST(rsx_FpTranslate, MovFromColour) {
    const FpResult r = fp(fp_assemble({fp_op(FP_MOV, 0, {fin(1)})}));
    EXPECT_EQ(r.ret, 1u);
    EXPECT_TRUE(has(r.text, "    { float4 _v = (float4)((input.col0).xyzw); r[0].xyzw = _v.xyzw; }\n"));
    EXPECT_TRUE(has(r.text, "float4 main(PSInput input) : SV_TARGET {\n"));
    EXPECT_TRUE(has(r.text, "Texture2D    rsx_tex[16] : register(t0);\n"));
    EXPECT_FALSE(has(r.text, "cbuffer"));
}

TEST(rsx_FpTranslate, OutputRegisterSetFollowsShaderControl) {
    // The program writes only h[0], yet control 0x40 makes the output read r[0]: given explicit
    // control bits, they decide and not the registers written.
    FpOp h0 = fp_op(FP_MOV, 0, {fin(1)});
    h0.dst_half = true;
    const auto code = fp_assemble({h0});
    EXPECT_TRUE(has(fp(code).text, "float4 _o = h[0];"));
    EXPECT_TRUE(has(fp(code, 0x40).text, "float4 _o = r[0];"));
    EXPECT_TRUE(has(fp(code, 0).text, "float4 _o = h[0];"));
}

TEST(rsx_FpTranslate, OutputCountFromHighestWrittenOutput) {
    // Writing r[2] makes it the second output, so the shader returns a struct. Comparing a value
    // with itself is false only for NaN, so NaN components are output as 0.
    const auto two = fp(fp_assemble({fp_op(FP_MOV, 0, {fin(1)}), fp_op(FP_MOV, 2, {fin(2)})}));
    EXPECT_TRUE(has(two.text,
                    "struct PSOutput {\n    float4 t0 : SV_TARGET0;\n    float4 t1 : SV_TARGET1;\n};\n"
                    "PSOutput main(PSInput input) {\n"));
    EXPECT_TRUE(has(two.text, "float4 _o1 = r[2];\n    _out.t1 = (_o1 == _o1) ? _o1 : (float4)0;\n"));
    EXPECT_FALSE(has(two.text, "t2"));

    // With half registers the second output is h[4] and the fourth is h[8]. Writing h[8] alone
    // declares four outputs, including those the program never wrote.
    FpOp h8 = fp_op(FP_MOV, 8, {fin(1)});
    h8.dst_half = true;
    const auto four = fp(fp_assemble({h8}), 0);
    EXPECT_TRUE(has(four.text, "float4 t3 : SV_TARGET3;"));
    EXPECT_TRUE(has(four.text, "float4 _o3 = h[8];"));
    EXPECT_TRUE(has(four.text, "float4 _o1 = h[4];"));
}

TEST(rsx_FpTranslate, ConstantsAreSanitisedLiterals) {
    FpOp op = fp_op(FP_ADD, 0, {fin(1), fconst()});
    // Infinity and NaN have no usable HLSL literal, so both must be written as 0 while 0.5 and -2
    // stay.
    const float c[4] = {INFINITY, NAN, 0.5f, -2.0f}; // 1e39 is infinite as a float
    std::memcpy(op.constant, c, sizeof c);
    const uint64_t before = shader_fp_sanitized_count();
    const auto r = fp(fp_assemble({op}));
    EXPECT_EQ(r.ret, 1u);
    EXPECT_TRUE(has(r.text, "float4(0,0,0.5,-2)")) << r.text;
    // Two components are replaced, but the check accepts more, so it does not depend on how many
    // times the constant is read.
    EXPECT_GE(shader_fp_sanitized_count() - before, 2u);
}

TEST(rsx_FpTranslate, ConstantModeReadsConstantBuffer) {
    FpOp a = fp_op(FP_MUL, 1, {fin(0), fconst()});
    FpOp b = fp_op(FP_ADD, 0, {fr(1), fconst()});
    // The start value 99 makes it visible if the translator does not store the count.
    uint32_t n = 99;
    const auto r = fp(fp_assemble({a, b}), 0x40, 0, 1, 65536, &n);
    EXPECT_EQ(r.ret, 2u);
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(
        has(r.text,
            "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[2];\n    float4 fp_alpha;\n};\n"));
    EXPECT_TRUE(has(
        r.text, "float4(input.position.x, input.position.y * fp_alpha.y + fp_alpha.z, input.position.zw)"));
    EXPECT_TRUE(has(r.text, "(fp_constants[0]).xyzw"));
    EXPECT_TRUE(has(r.text, "(fp_constants[1]).xyzw"));

    // HLSL has no arrays of length zero, so a program without constants still declares one
    // element.
    EXPECT_TRUE(
        has(fp(fp_assemble({fp_op(FP_MOV, 0, {fin(1)})}), 0x40, 0, 1).text, "float4 fp_constants[1];"));
    // Without an end instruction the constants cannot be counted.
    EXPECT_EQ(fp(fp_assemble({a}, true), 0x40, 0, 1).ret, kShaderFail);
    // With literal constants no count is needed up front, so the same endless program translates.
    EXPECT_EQ(fp(fp_assemble({a}, true)).ret, 1u);
}

TEST(rsx_FpTranslate, ConstantPastLengthReadsZero) {
    // The final constant lies past the end of the code. The translator reads it as zeros and still
    // counts both instructions.
    const auto r = fp(fp_case("fp_const_cut").code);
    EXPECT_EQ(r.ret, 2u);
    EXPECT_TRUE(has(r.text, "(float4(0,0,0,0)).xyzw"));
}

// The expected entries are searched for one by one, so they need not be adjacent in the output;
// the name only labels a failure.
struct WriteCase {
    const char* name;
    FpOp op;
    std::vector<std::string> expected;
};

// The instruction is taken by value, so each edit starts from an unchanged base.
FpOp with(FpOp op, void (*edit)(FpOp&)) {
    edit(op);
    return op;
}

// The result-write forms for each combination of destination, condition and update.
TEST(rsx_FpTranslate, ResultWriteForms) {
    const FpOp base = fp_op(FP_MUL, 1, {fin(1), fin(2)});
    // Scale 7 divides by 8, and saturation comes after it: a product of 4 gives 0.5, where
    // clamping first would give 0.125. GT | EQ merges into one >= whose result serves as a
    // per-component lerp weight. When a register is written, the condition register is loaded from
    // it and not from _v, so it reflects the stored value.
    const WriteCase cases[] = {
        {"scaled_saturated",
         with(base, [](FpOp& o) { o.scale = 7, o.saturate = true, o.mask = "yw"; }),
         {"    { float4 _v = (float4)(((input.col0).xyzw) * ((input.col1).xyzw)) / 8.0; _v = saturate(_v); "
          "r[1].yw = _v.yw; }\n"}},
        {"conditional",
         with(base,
              [](FpOp& o) { o.cond = FP_COND_GT | FP_COND_EQ, o.cc_test = 1, o.cond_swizzle = "xxyy"; }),
         {"      float4 _p = (float4)((cc1).xxyy >= (float4)0.0);\n      r[1].xyzw = lerp(r[1].xyzw, "
          "_v.xyzw, _p.xyzw);\n"}},
        {"never",
         with(base, [](FpOp& o) { o.cond = FP_COND_FL; }),
         {"      /* exec_if=none: write suppressed */\n"}},
        {"update_only",
         with(base, [](FpOp& o) { o.no_dst = true, o.set_cc = true, o.cc_update = 1, o.mask = "x"; }),
         {"      cc1.x = _v.x;\n"}},
        {"write_and_update",
         with(base, [](FpOp& o) { o.set_cc = true, o.dst_half = true; }),
         {"      h[1].xyzw = _v.xyzw;\n", "      cc0.xyzw = h[1].xyzw;\n"}},
        {"negated_abs",
         with(base, [](FpOp& o) { o.src[0] = neg(abs_(swz(fh(3), "wzyx"))); }),
         {"-(abs((h[3]).wzyx))"}},
    };
    for (const WriteCase& c : cases) {
        const auto r = fp(fp_assemble({c.op}));
        for (const std::string& e : c.expected)
            EXPECT_TRUE(has(r.text, e)) << c.name << "\n" << r.text;
    }
    // Neither a register nor a condition code takes the result, so the calculation is left out
    // altogether.
    FpOp none = base;
    none.no_dst = true;
    EXPECT_FALSE(has(fp(fp_assemble({none})).text, "_v"));
}

TEST(rsx_FpTranslate, KillForms) {
    // The condition alone decides: TR discards without a test, FL emits nothing, and LT discards
    // as soon as one component of the chosen condition register is negative.
    FpOp k = fp_op(FP_KIL, 0, {});
    k.no_dst = true;
    k.cond = FP_COND_TR;
    EXPECT_TRUE(has(fp(fp_assemble({k})).text, "    discard;\n"));
    k.cond = FP_COND_FL;
    EXPECT_FALSE(has(fp(fp_assemble({k})).text, "discard"));
    k.cond = FP_COND_LT;
    k.cc_test = 1;
    EXPECT_TRUE(has(fp(fp_assemble({k})).text, "    if (any(cc1.xyzw < (float4)0)) discard;\n"));
}

TEST(rsx_FpTranslate, UnnamedAndUnhandledOpcodesLeaveComments) {
    // The comment keeps a gap visible in the HLSL, and the missing _v shows that the destination
    // register is not touched. TXD is among these opcodes although the texture mask scan counts
    // its unit.
    for (uint32_t opc : {uint32_t(FP_DST), uint32_t(FP_DDX), uint32_t(FP_TXD), 19u, 63u}) {
        const auto r = fp(fp_assemble({fp_op(opc, 0, {fin(1)})}));
        EXPECT_TRUE(has(r.text, std::string("    /* TODO: unhandled FP opcode ") +
                                    shader_fp_opcode_name(opc) + " */\n"));
        EXPECT_FALSE(has(r.text, "_v"));
    }
    EXPECT_STREQ(shader_fp_opcode_name(59), "DIVSQ");
    EXPECT_STREQ(shader_fp_opcode_name(62), "FENCB");
    EXPECT_STREQ(shader_fp_opcode_name(20), "?");
    EXPECT_STREQ(shader_fp_opcode_name(63), "?");
}

TEST(rsx_FpTranslate, TextureForms) {
    FpOp tex = fp_op(FP_TEX, 1, {fin(4)});
    tex.unit = 3;
    EXPECT_TRUE(has(fp(fp_assemble({tex})).text, "rsx_tex[3].Sample(rsx_samp[3], ((input.tc0).xyzw).xy)"));
    // One cube bit changes the declarations of the other units too: unit 3 becomes a TextureCube,
    // while unit 2 gets its own Texture2D name instead of an array slot. Cube samples take xyz.
    const auto cube = fp(fp_assemble({tex}), 0x40, 1u << 3);
    EXPECT_TRUE(has(cube.text, "rsx_tex3.Sample(rsx_samp[3], ((input.tc0).xyzw).xyz)"));
    EXPECT_TRUE(has(cube.text, "TextureCube rsx_tex3 : register(t3);\n"));
    EXPECT_TRUE(has(cube.text, "Texture2D   rsx_tex2 : register(t2);\n"));
    FpOp txp = tex;
    txp.opcode = FP_TXP;
    // The cube mask 1 marks unit 0 only, so unit 3 is named but remains 2D, and its projected
    // coordinate is xy divided by w.
    EXPECT_TRUE(has(fp(fp_assemble({txp}), 0x40, 1).text,
                    "rsx_tex3.Sample(rsx_samp[3], ((input.tc0).xyzw).xy / ((input.tc0).xyzw).w)"));
    // The second operand supplies the mip level through its x component. Mask 4 is bit 2, so unit
    // 2 is sampled as a cube.
    FpOp txl = fp_op(FP_TXL, 1, {fin(4), fin(5)});
    txl.unit = 2;
    EXPECT_TRUE(has(fp(fp_assemble({txl}), 0x40, 4).text,
                    "rsx_tex2.SampleLevel(rsx_samp[2], ((input.tc0).xyzw).xyz, ((input.tc1).xyzw).x)"));
}

TEST(rsx_FpTranslate, FlowControl) {
    // IFE at 0 with else at 48 and end at 64.
    const auto ife =
        fp(fp_assemble({fp_ife(FP_COND_LT, 48, 64), fp_op(FP_MOV, 0, {fin(1)}), fp_op(FP_MOV, 0, {fin(2)}),
                        fp_op(FP_MOV, 0, {fin(3)}), fp_op(FP_MOV, 2, {fin(4)})}));
    EXPECT_EQ(ife.ret, 5u);
    EXPECT_TRUE(has(ife.text, "    if (cc0.x < 0.0) {\n"));
    // Instructions sit at 0, 16, 32, 48 and 64. The else must therefore come after the move of
    // col1 at 32 and before the move of tc0 at 64.
    const size_t else_at = ife.text.find("    } else {\n");
    ASSERT_NE(else_at, std::string::npos);
    EXPECT_LT(else_at, ife.text.find("input.tc0"));
    EXPECT_GT(else_at, ife.text.find("input.col1"));

    // Equal else and end offsets mean that there is no else branch, so no empty one may be
    // written.
    const auto no_else =
        fp(fp_assemble({fp_ife(FP_COND_TR, 32, 32), fp_op(FP_MOV, 0, {fin(1)}), fp_op(FP_MOV, 2, {fin(2)})}));
    EXPECT_TRUE(has(no_else.text, "    if (true) {\n"));
    EXPECT_FALSE(has(no_else.text, "else"));

    // HLSL does not allow a break outside a loop, so one without an enclosing block is dropped.
    const auto brk = fp(fp_assemble({fp_flow(FP_BRK, FP_COND_TR), fp_op(FP_MOV, 0, {fin(1)})}));
    EXPECT_FALSE(has(brk.text, "break"));

    // The first loop has step 0, which is emitted as 1 because the counter would otherwise never
    // reach 9. It ends at 48, exactly where the REP begins, and each loop gets its own counter
    // name.
    const auto loop = fp(fp_assemble({fp_loop(FP_LOOP, 2, 9, 0, 48), fp_flow(FP_BRK, FP_COND_EQ),
                                      fp_op(FP_ADD, 1, {fr(1), fin(4)}), fp_loop(FP_REP, 0, 3, 2, 80),
                                      fp_op(FP_MOV, 0, {fr(1)})}));
    EXPECT_TRUE(
        has(loop.text,
            "    if (true) [loop] for (int _l0 = 2; _l0 < 9; _l0 += 1) {\n    if (cc0.x == 0.0) break;\n"));
    EXPECT_TRUE(has(loop.text, "    if (true) [loop] for (int _l1 = 0; _l1 < 3; _l1 += 2) {\n"));

    // The IFE stands at 16 with its else at 0 and its end at 16, so neither target lies ahead of
    // it. It is skipped with a comment and the translation goes on.
    const auto bad =
        fp(fp_assemble({fp_op(FP_MOV, 0, {fin(1)}), fp_ife(FP_COND_TR, 0, 16), fp_flow(FP_CAL, 7)}));
    EXPECT_TRUE(has(bad.text, "    /* TODO: malformed flow-control op skipped */\n"));
    EXPECT_TRUE(has(bad.text, "    /* TODO: CAL/RET flow-control op skipped */\n"));
}

TEST(rsx_FpTranslate, BlockDepthIsBounded) {
    // Nesting stops at 32 open blocks, and deeper ones are reported as malformed. Advancing the
    // position after each match keeps the search from finding the same block again.
    const auto r = fp(fp_case("fp_ife_too_deep").code);
    size_t opened = 0, at = 0;
    while ((at = r.text.find("    if (true) {\n", at)) != std::string::npos)
        opened++, at++;
    EXPECT_EQ(opened, 32u);
    EXPECT_TRUE(has(r.text, "malformed"));
}

TEST(rsx_FpTranslate, RegisterFileCoversEveryIndex) {
    // Index 63 is the highest in both register files, so the arrays need 64 elements each.
    FpOp op = fp_op(FP_ADD, 63, {fr(63), fh(63)});
    op.dst_half = true;
    const auto r = fp(fp_assemble({op, fp_op(FP_MOV, 0, {fin(15)})}));
    EXPECT_TRUE(has(r.text, "float4 r[64]; float4 h[64];"));
    EXPECT_TRUE(has(r.text, "h[63].xyzw = _v.xyzw;"));
    EXPECT_TRUE(has(r.text, "(float4(0,0,0,0)).xyzw")); // input 15 does not exist
}

TEST(rsx_FpTranslate, FailsOnBadArguments) {
    const auto code = fp_assemble({fp_op(FP_MOV, 0, {fin(1)})});
    char out[64];
    EXPECT_EQ(shader_fp_to_hlsl(nullptr, 16, 0, 0, 0, out, 64, nullptr), kShaderFail);
    EXPECT_EQ(shader_fp_to_hlsl(code.data(), 16, 0, 0, 0, nullptr, 64, nullptr), kShaderFail);
    EXPECT_EQ(fp(code, 0x40, 0, 0, 0).ret, kShaderFail);
    EXPECT_EQ(fp(code, 0x40, 0, 0, 171).ret, kShaderFail);
    // The size needed includes the terminator: exactly that much succeeds, and one byte less fails
    // instead of returning cut-off text.
    const size_t need = fp(code).text.size() + 1;
    EXPECT_EQ(fp(code, 0xFFFFFFFFu, 0, 0, uint32_t(need)).ret, 1u);
    EXPECT_EQ(fp(code, 0xFFFFFFFFu, 0, 0, uint32_t(need - 1)).ret, kShaderFail);
}

TEST(rsx_FpTranslate, VariantsMatchTheGeneralEntry) {
    // The basic entry equals cube mask 0 with mode 0, the cube entry passes its mask in mode 0,
    // and the consts entry uses mode 1 and returns the constant count. Mask 6 marks units 1 and 2.
    const FpCase& c = fp_case("fp_consts");
    std::vector<char> a(65536), b(65536);
    const uint32_t len = uint32_t(c.code.size());
    uint32_t n1 = 0, n2 = 0;
    EXPECT_EQ(shader_fp_to_hlsl_basic(c.code.data(), len, 0x40, a.data(), 65536),
              shader_fp_to_hlsl(c.code.data(), len, 0x40, 0, 0, b.data(), 65536, nullptr));
    EXPECT_STREQ(a.data(), b.data());
    shader_fp_to_hlsl_cube(c.code.data(), len, 0x40, 6, a.data(), 65536);
    shader_fp_to_hlsl(c.code.data(), len, 0x40, 6, 0, b.data(), 65536, nullptr);
    EXPECT_STREQ(a.data(), b.data());
    shader_fp_to_hlsl_consts(c.code.data(), len, 0x40, 6, a.data(), 65536, &n1);
    shader_fp_to_hlsl(c.code.data(), len, 0x40, 6, 1, b.data(), 65536, &n2);
    EXPECT_STREQ(a.data(), b.data());
    EXPECT_EQ(n1, n2);
}

} // namespace
