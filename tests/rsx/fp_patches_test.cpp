/*
 * Checks the patches that edit translated HLSL in place: alpha test, shadow comparison, scaling of
 * unnormalised coordinates and tap collapse. Most tests translate a small program into a 64 KiB
 * buffer, patch that buffer and search the text for the expected fragments. The patches recognise
 * the exact wording the translator emits, so a change of that wording can break them. Their
 * results follow one scheme: a count of changes, 0 when nothing applied, and -1 when the text does
 * not fit or lacks the expected form. Later tests chain patches, because each must cope with text
 * that another has already changed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsx/fp_decode.h"
#include "rsx/fp_patches.h"
#include "rsx/fp_translate.h"
#include "rsx/rsx_asm.h"
#include "rsx/rsx_corpus.h"
#include "rsx/shader_types.h"
#include "test_support.h"

namespace {

// The buffer is far larger than the text because the patches insert into it without reallocating.
// Control 0x40 makes the program's outputs come from the r registers, matching the destinations
// used in these tests.
std::vector<char> translate(const std::vector<uint8_t>& code, uint32_t cube = 0, uint32_t mode = 0) {
    std::vector<char> out(65536);
    EXPECT_NE(
        shader_fp_to_hlsl(code.data(), uint32_t(code.size()), 0x40, cube, mode, out.data(), 65536, nullptr),
        kShaderFail);
    return out;
}

// Inputs 4, 5 and 6 appear in the HLSL as tc0, tc1 and tc2, which is how the tests tell the
// samples apart.
FpOp tex(uint32_t opcode, uint32_t unit, uint32_t dst, uint32_t input) {
    FpOp op = fp_op(opcode, dst, {fin(input)});
    op.unit = unit;
    return op;
}

TEST(rsx_FpPatches, AlphaTest) {
    auto text = translate(fp_assemble({fp_op(FP_MOV, 0, {fin(1)})}));
    const std::string before(text.data());
    // Compare function 0x207 passes every pixel and 0x1FF lies below the range, so neither adds
    // code. The text stays as it was and can serve for the next call.
    EXPECT_EQ(shader_fp_alpha_test_const(text.data(), 65536, 0x207, 0.5f), 0);
    EXPECT_EQ(before, text.data());
    EXPECT_EQ(shader_fp_alpha_test_const(text.data(), 65536, 0x1FF, 0.5f), 0);

    // The test is emitted as a negated pass condition: with function 0x204 and reference 0.25, a
    // pixel of alpha 0.25 fails the greater-than and is discarded.
    EXPECT_EQ(shader_fp_alpha_test_const(text.data(), 65536, 0x204, 0.25f), 1);
    EXPECT_TRUE(has(text.data(), "    float4 _rsx_out = (_o == _o) ? _o : (float4)0;\n"
                                 "    const float _rsx_alpha_ref = 0.25;\n"
                                 "    if (!(_rsx_out.a > _rsx_alpha_ref)) discard;\n"
                                 "    return _rsx_out;\n}\n"));

    // Two outputs return a struct, so the patch has to copy a PSOutput instead of a float4.
    // Function 0x200 never passes, which gives the constant condition false and discards every
    // pixel.
    auto never = translate(fp_assemble({fp_op(FP_MOV, 0, {fin(1)}), fp_op(FP_MOV, 2, {fin(2)})}), 0, 1);
    EXPECT_EQ(shader_fp_alpha_test_uniform(never.data(), 65536, 0x200), 1);
    EXPECT_TRUE(has(never.data(),
                    "    PSOutput _rsx_out = _out;\n    const float _rsx_alpha_ref = fp_alpha.x;\n"
                    "    if (!(false)) discard;\n"));

    auto small = translate(fp_assemble({fp_op(FP_MOV, 0, {fin(1)})}));
    // The size is the text plus its terminator, so there is no room for even one inserted byte and
    // the patch must report -1.
    const uint32_t exact = uint32_t(std::string(small.data()).size() + 1);
    EXPECT_EQ(shader_fp_alpha_test_const(small.data(), exact, 0x201, 0.5f), -1);
    // Without a return statement there is no place to insert the test, which is an error and not a
    // case of nothing to do.
    char no_return[] = "float4 main() { }\n";
    EXPECT_EQ(shader_fp_alpha_test_const(no_return, sizeof no_return, 0x201, 0.5f), -1);
}

// A second alpha test, of either kind, finds the first and changes nothing.
TEST(rsx_FpPatches, AlphaTestOnce) {
    // One or two outputs with literal or buffer constants give four shapes of return code, and the
    // earlier patch must be recognised in each of them.
    const struct { uint32_t outputs, mode; } cases[] = {{1, 0}, {1, 1}, {2, 0}, {2, 1}};
    for (const auto& c : cases) {
        std::vector<FpOp> ops = {fp_op(FP_MOV, 0, {fin(1)})};
        if (c.outputs == 2) ops.push_back(fp_op(FP_MOV, 2, {fin(2)}));
        auto text = translate(fp_assemble(ops), 0, c.mode);
        EXPECT_EQ(shader_fp_alpha_test_uniform(text.data(), 65536, 0x201), 1);
        const std::string once(text.data());
        EXPECT_EQ(shader_fp_alpha_test_uniform(text.data(), 65536, 0x204), 0) << c.outputs << c.mode;
        EXPECT_EQ(shader_fp_alpha_test_const(text.data(), 65536, 0x200, 0.5f), 0) << c.outputs << c.mode;
        EXPECT_EQ(once, text.data());
    }
}

TEST(rsx_FpPatches, Shadow) {
    uint32_t compare[16] = {};
    compare[2] = 3 | 8;
    // Only unit 1 is sampled while the mask names unit 2, so no sample qualifies and the text must
    // stay identical.
    auto none = translate(fp_assemble({tex(FP_TEX, 1, 0, 4)}));
    const std::string before(none.data());
    EXPECT_EQ(shader_fp_patch_shadow(none.data(), 65536, 1u << 2, compare, 0, 0), 0);
    EXPECT_EQ(before, none.data());

    auto two = translate(fp_assemble({tex(FP_TEX, 2, 1, 4), tex(FP_TXP, 2, 0, 5)}));
    // The trailing arguments of each call are 0 for TEX or 1 for TXP, then the unit's compare word
    // 3 | 8 = 11, then the unit's bit from the fifth parameter. The coordinate is passed whole,
    // since the comparison needs more than xy.
    EXPECT_EQ(shader_fp_patch_shadow(two.data(), 65536, 1u << 2, compare, 1u << 2, 0), 2);
    const std::string t(two.data());
    EXPECT_TRUE(has(t, "rsx_shadow2d(rsx_tex[2], rsx_samp[2], ((input.tc0).xyzw), 0, 11, 1)"));
    EXPECT_TRUE(has(t, "rsx_shadow2d(rsx_tex[2], rsx_samp[2], ((input.tc1).xyzw), 1, 11, 1)"));
    EXPECT_FALSE(has(t, ".Sample("));
    // The helpers, 1035 bytes, stand right before main.
    EXPECT_EQ(t.find("float4 main(PSInput") - t.find("float rsx_zcmp("), 1035u);

    // A cube unit switches the translator to separately named textures, so the patch must find
    // rsx_tex2 as well as rsx_tex[2]. The cube on unit 3 keeps its plain sample.
    auto named = translate(fp_assemble({tex(FP_TEX, 2, 1, 4), tex(FP_TEX, 3, 0, 5)}), 1u << 3);
    EXPECT_EQ(shader_fp_patch_shadow(named.data(), 65536, 0xC, compare, 0, 1u << 3), 1);
    EXPECT_TRUE(has(named.data(), "rsx_shadow2d(rsx_tex2, rsx_samp[2], ((input.tc0).xyzw), 0, 11, 0)"));
    EXPECT_TRUE(has(named.data(), "rsx_tex3.Sample(rsx_samp[3], "));

    // The coordinate lacks the parenthesised form that the translator writes, so the sample cannot
    // be rewritten and the patch reports -1 instead of skipping it.
    char odd[] =
        "float4 main(PSInput input) : SV_TARGET { return rsx_tex[0].Sample(rsx_samp[0], input.tc0.xy); }\n";
    EXPECT_EQ(shader_fp_patch_shadow(odd, sizeof odd, 1, compare, 0, 0), -1);
}

TEST(rsx_FpPatches, UnnormalizedCoordinates) {
    uint32_t size[16][2] = {};
    size[1][0] = 640;
    size[1][1] = 480;
    size[4][0] = 256; // no height: left alone
    auto text = translate(fp_assemble({tex(FP_TEX, 1, 1, 4), tex(FP_TXP, 1, 2, 5), tex(FP_TEX, 4, 0, 6)}));
    // The scale is the reciprocal of the size: 1/640 = 0.0015625 and 1/480 = 0.00208333333. For
    // TXP it follows the division by w. All units are enabled in the mask, yet unit 4 is skipped
    // because its height is 0.
    EXPECT_EQ(shader_fp_patch_unnormalized(text.data(), 65536, 0xFFFF, size, 0), 2);
    const std::string t(text.data());
    EXPECT_TRUE(
        has(t, "rsx_tex[1].Sample(rsx_samp[1], ((input.tc0).xyzw).xy * float2(0.0015625, 0.00208333333))"));
    EXPECT_TRUE(has(t, "((input.tc1).xyzw).w * float2(0.0015625, 0.00208333333))"));
    EXPECT_TRUE(has(t, "rsx_tex[4].Sample(rsx_samp[4], ((input.tc2).xyzw).xy)"));
    EXPECT_FALSE(has(t, "rsx_TEX"));
    // A buffer that just holds the text has no room for another scale. The failure must leave the
    // text as it was, not half patched.
    const uint32_t exact = uint32_t(t.size() + 1);
    EXPECT_EQ(shader_fp_patch_unnormalized(text.data(), exact, 2, size, 0), -1);
    EXPECT_EQ(t, text.data());
}

TEST(rsx_FpPatches, TapCollapse) {
    auto text = translate(fp_case("fp_tex_taps").code);
    // The three coordinates of unit 0, the last one divided by its w, are averaged into rsx_tap0,
    // and the samples then read that one point.
    EXPECT_EQ(shader_fp_patch_taps(text.data(), 65536, 1, 0), 1);
    const std::string t(text.data());
    EXPECT_TRUE(has(t, "    float2 rsx_tap0 = ((((input.tc0).xyzw).xy) + (((input.tc1).xyzw).xy) + "
                       "(((input.tc2).xyzw).xy / ((input.tc2).xyzw).w)) / 3.0;\n"));
    EXPECT_TRUE(has(t, "      if (_dmin < 0.25 * _dmax) rsx_tap0 = _b; }\n"));
    EXPECT_TRUE(has(t, "rsx_tex[0].Sample(rsx_samp[0], rsx_tap0)"));
    EXPECT_FALSE(has(t, "rsx_samp[0], (("));
    // The average uses the shader inputs, so its declaration has to stand inside main.
    EXPECT_LT(t.find("main(PSInput input)"), t.find("float2 rsx_tap0"));

    // A tap from a temporary, or only one distinct tap, leaves the unit alone.
    auto temp =
        translate(fp_assemble({tex(FP_TEX, 0, 1, 4), fp_op(FP_TEX, 0, {fr(1)}), fp_op(FP_MOV, 0, {fr(1)})}));
    EXPECT_EQ(shader_fp_patch_taps(temp.data(), 65536, 1, 0), 0);
    // Both samples use the same input, so there is nothing to average although the unit is sampled
    // twice.
    auto same = translate(fp_assemble({tex(FP_TEX, 0, 1, 4), tex(FP_TEX, 0, 0, 4)}));
    EXPECT_EQ(shader_fp_patch_taps(same.data(), 65536, 1, 0), 0);
}

// A unit both unnormalised and depth-compared, patched in the renderer's order: the shadow
// sample keeps the scale, and the other order gives the same text.
TEST(rsx_FpPatches, UnnormalizedThenShadowOnOneUnit) {
    uint32_t compare[16] = {}, size[16][2] = {};
    compare[2] = 3 | 8;
    size[2][0] = 640;
    size[2][1] = 480;
    const auto code = fp_assemble({tex(FP_TEX, 2, 1, 4), tex(FP_TXP, 2, 0, 5)});
    // Unit 7 is not sampled by this program; marking it as a cube only switches the declarations
    // to named textures, so both spellings are covered.
    for (uint32_t cube : {0u, 1u << 7}) {
        // The copy is taken before any patch, so a and b start from the same text and differ only
        // in patch order.
        auto a = translate(code, cube), b = a;
        EXPECT_EQ(shader_fp_patch_unnormalized(a.data(), 65536, 1u << 2, size, cube), 2);
        EXPECT_EQ(shader_fp_patch_shadow(a.data(), 65536, 1u << 2, compare, 1u << 2, cube), 2);
        EXPECT_EQ(shader_fp_patch_shadow(b.data(), 65536, 1u << 2, compare, 1u << 2, cube), 2);
        EXPECT_EQ(shader_fp_patch_unnormalized(b.data(), 65536, 1u << 2, size, cube), 2);
        EXPECT_STREQ(a.data(), b.data());
        const std::string tex2 = cube ? "rsx_tex2" : "rsx_tex[2]";
        // Only xy is scaled. The z and w components pass through unchanged, since the shadow
        // helper still needs them.
        EXPECT_TRUE(has(a.data(), "rsx_shadow2d(" + tex2 +
                                      ", rsx_samp[2], float4(((input.tc0).xyzw).xy * float2(0.0015625, "
                                      "0.00208333333), ((input.tc0).xyzw).zw), 0, 11, 1)"))
            << a.data();
        EXPECT_TRUE(has(a.data(), "float4(((input.tc1).xyzw).xy * float2(0.0015625, 0.00208333333), "
                                  "((input.tc1).xyzw).zw), 1, 11, 1)"));
    }
}

// A tap collapse finds the named textures that a program with a cube unit declares.
TEST(rsx_FpPatches, TapCollapseNamedTextures) {
    // Unit 5 is the cube here and the taps are on unit 0, which makes the collapse look for
    // rsx_tex0 instead of rsx_tex[0].
    auto text = translate(fp_case("fp_tex_taps").code, 1u << 5);
    EXPECT_EQ(shader_fp_patch_taps(text.data(), 65536, 1, 1u << 5), 1);
    EXPECT_TRUE(has(text.data(), "rsx_tex0.Sample(rsx_samp[0], rsx_tap0)"));
    EXPECT_FALSE(has(text.data(), "rsx_samp[0], (("));
}

// The patches meet each other's output: a collapsed tap stays a plain sample for the shadow
// patch, shadow samples are no taps, and the shadow helpers are declared once.
TEST(rsx_FpPatches, PatchesMeetEachOthersOutput) {
    uint32_t compare[16] = {};
    compare[0] = 1;
    compare[1] = 4;
    auto tapped = translate(fp_case("fp_tex_taps").code);
    ASSERT_EQ(shader_fp_patch_taps(tapped.data(), 65536, 1, 0), 1);
    const std::string collapsed(tapped.data());
    // The collapsed samples read rsx_tap0, a float2 without a depth to compare, so the shadow
    // patch finds nothing to change.
    EXPECT_EQ(shader_fp_patch_shadow(tapped.data(), 65536, 1, compare, 0, 0), 0);
    EXPECT_EQ(collapsed, tapped.data());

    auto shadowed =
        translate(fp_assemble({tex(FP_TEX, 0, 1, 4), tex(FP_TEX, 0, 2, 5), tex(FP_TEX, 1, 0, 6)}));
    EXPECT_EQ(shader_fp_patch_shadow(shadowed.data(), 65536, 1, compare, 0, 0), 2);
    EXPECT_EQ(shader_fp_patch_taps(shadowed.data(), 65536, 1, 0), 0);
    // A second call for another unit meets the helpers from the first call. Equal first and last
    // positions of rsx_zcmp show that they were not inserted again.
    EXPECT_EQ(shader_fp_patch_shadow(shadowed.data(), 65536, 2, compare, 0, 0), 1);
    const std::string t(shadowed.data());
    EXPECT_EQ(t.find("float rsx_zcmp("), t.rfind("float rsx_zcmp("));
    EXPECT_TRUE(has(t, "rsx_shadow2d(rsx_tex[1], rsx_samp[1], ((input.tc2).xyzw), 0, 4, 0)"));
}

} // namespace
