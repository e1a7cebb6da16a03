// Every translation of the corpus, plain and patched, must compile to valid SPIR-V.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "rsx/fp_decode.h"
#include "rsx/fp_patches.h"
#include "rsx/fp_translate.h"
#include "rsx/hlsl_check.h"
#include "rsx/rsx_corpus.h"
#include "rsx/shader_types.h"
#include "rsx/vp_translate.h"

namespace {

constexpr uint32_t kFpCapacity = 64 * 1024;
constexpr uint32_t kVpCapacity = 256 * 1024;

// The constant mode also decides which alpha test patch is applied: a nonzero mode takes the
// uniform form. With cube false, the case's own cube mask is replaced by 0.
struct FpVariant {
    const char* name;
    uint32_t shader_control;
    bool cube;
    uint32_t constant_mode;
};

const FpVariant kFpVariants[] = {
    {"basic", 0xFFFFFFFFu, false, 0},
    {"r_outputs", 0x40, false, 0},
    {"cube", 0xFFFFFFFFu, true, 0},
    {"consts", 0, true, 1},
};

std::string translate(const FpCase& c, const FpVariant& v) {
    std::vector<char> out(kFpCapacity);
    uint32_t n = 0;
    const uint32_t r =
        shader_fp_to_hlsl(c.code.data(), uint32_t(c.code.size()), v.shader_control, v.cube ? c.cube_mask : 0,
                          v.constant_mode, out.data(), kFpCapacity, &n);
    // Constant mode needs every embedded constant within the length.
    const bool counted = shader_fp_constants(c.code.data(), uint32_t(c.code.size()), nullptr) != kShaderFail;
    // Mode 0 must always translate. Mode 1 must translate exactly when the constants can be
    // counted, so an unexpected success fails here just as an unexpected refusal does.
    EXPECT_EQ(r != kShaderFail, v.constant_mode == 0 || counted) << c.name << " / " << v.name;
    return r == kShaderFail ? std::string() : std::string(out.data());
}

// Render state for the patches: every unit listed, with varied compare functions and sizes.
struct PatchState {
    uint32_t compare[16];
    uint32_t size[16][2];
    PatchState() {
        for (uint32_t u = 0; u < 16; u++) {
            // Unit 5 gives 6 | 16 = 22 and unit 9 gives 3 | 8 = 11, so the low three bits run from
            // 1 to 7 and the higher bits vary apart from them.
            compare[u] = (u % 7 + 1) | (u & 8) | (u == 5 ? 16 : 0);
            size[u][0] = 64u << (u % 4);
            size[u][1] = 48u + u;
        }
    }
};

enum Patch { kAlpha, kUnnormalized, kShadow, kTaps, kPatchCount };

// Edits the text in place within cap bytes; a negative result means failure. Only the alpha test
// looks at uniform, and only the other three take the cube mask, which has to be the one the text
// was translated with.
int apply_patch(Patch p, char* t, uint32_t cap, const PatchState& st, uint32_t cube, bool uniform) {
    switch (p) {
    case kAlpha:
        return uniform ? shader_fp_alpha_test_uniform(t, cap, 0x204)
                       : shader_fp_alpha_test_const(t, cap, 0x206, 0.5f);
    case kUnnormalized:
        return shader_fp_patch_unnormalized(t, cap, 0xFFFF, st.size, cube);
    case kShadow:
        return shader_fp_patch_shadow(t, cap, 0xFFFF, st.compare, 0x5555, cube);
    default:
        return shader_fp_patch_taps(t, cap, 0xFFFF, cube);
    }
}

// Applies patches in turn to a copy of the text; none may fail on translator output.
std::string patched(const std::string& text, const std::vector<Patch>& order, uint32_t cube, bool uniform) {
    static const PatchState st;
    // The extra 64 KiB is room for what the patches insert. The vector starts zeroed, so the
    // copied text is terminated although its terminator is not copied.
    std::vector<char> buf(text.size() + 65536);
    std::copy(text.begin(), text.end(), buf.begin());
    for (Patch p : order)
        EXPECT_GE(apply_patch(p, buf.data(), uint32_t(buf.size()), st, cube, uniform), 0) << "patch " << p;
    return std::string(buf.data());
}

class FpCompile : public testing::TestWithParam<size_t> {};

// Each patch alone, and all four in the renderer's order (alpha test with the translation, then
// unnormalised coordinates, shadow and taps).
TEST_P(FpCompile, EveryVariantAndPatchCompiles) {
    const FpCase& c = fp_corpus()[GetParam()];
    const std::vector<Patch> orders[] = {
        {kAlpha}, {kUnnormalized}, {kShadow}, {kTaps}, {kAlpha, kUnnormalized, kShadow, kTaps}};
    for (const FpVariant& v : kFpVariants) {
        const std::string text = translate(c, v);
        // An empty text is a refusal that translate has already judged, so there is nothing to
        // compile.
        if (text.empty()) continue;
        EXPECT_EQ(hlsl_check(text, HlslStage::Pixel), "") << c.name << " / " << v.name << "\n" << text;
        // The patches get the same cube mask as the translation, so both agree on which units are
        // cube maps.
        const uint32_t cube = v.cube ? c.cube_mask : 0;
        for (const std::vector<Patch>& order : orders) {
            const std::string p = patched(text, order, cube, v.constant_mode != 0);
            EXPECT_EQ(hlsl_check(p, HlslStage::Pixel), "") << c.name << " / " << v.name << " patched\n" << p;
        }
    }
}

// Texture programs through every order of the four patches: each succeeds and compiles, and
// the shadow and unnormalised patches give one text whichever runs first.
TEST(rsx_FpPatchOrder, EveryOrderCompiles) {
    for (const char* name : {"fp_tex_taps", "fp_shadow_map", "fp_blur", "fp_lighting"}) {
        const FpCase& c = fp_case(name);
        // Setting bit 9 ensures a nonzero mask even for a program whose own mask is 0, which would
        // otherwise run the same case twice.
        for (uint32_t cube : {0u, c.cube_mask | (1u << 9)}) {
            std::vector<char> buf(kFpCapacity);
            ASSERT_NE(shader_fp_to_hlsl_cube(c.code.data(), uint32_t(c.code.size()), 0x40, cube, buf.data(),
                                             kFpCapacity),
                      kShaderFail);
            // next_permutation reaches all 24 orders only from ascending order, so this list must
            // follow the order of the enumerators. Each round patches a fresh copy, and buf keeps
            // the plain translation.
            std::vector<Patch> order = {kAlpha, kUnnormalized, kShadow, kTaps};
            do {
                const std::string p = patched(buf.data(), order, cube, false);
                EXPECT_EQ(hlsl_check(p, HlslStage::Pixel), "")
                    << name << " order " << order[0] << order[1] << order[2] << order[3] << "\n"
                    << p;
            } while (std::next_permutation(order.begin(), order.end()));
            // Compares the texts themselves, since two different texts could both compile.
            EXPECT_EQ(patched(buf.data(), {kUnnormalized, kShadow}, cube, false),
                      patched(buf.data(), {kShadow, kUnnormalized}, cube, false))
                << name;
        }
    }
}

// The parameter is an index into the corpus. The case name becomes part of the test name, so names
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(rsx, FpCompile, testing::Range<size_t>(0, fp_corpus().size()),
                         [](const testing::TestParamInfo<size_t>& i) { return fp_corpus()[i.param].name; });

class VpCompile : public testing::TestWithParam<size_t> {};

TEST_P(VpCompile, EveryVariantCompiles) {
    const VpCase& c = vp_corpus()[GetParam()];
    std::vector<char> out(kVpCapacity);
    // The translator takes the length in bytes, four for each word.
    const uint32_t len = uint32_t(c.words.size() * 4);
    // The start is not an argument of the translation but is set beforehand, and it is set again
    // before each later translation so that none depends on it lasting.
    shader_vp_set_start(c.start);
    ASSERT_NE(shader_vp_to_hlsl_at(c.words.data(), len, c.vtex_mask, out.data(), kVpCapacity), kShaderFail)
        << c.name;
    EXPECT_EQ(hlsl_check(out.data(), HlslStage::Vertex), "") << c.name << "\n" << out.data();
    // The two extremes: all sixteen inputs enabled, then none, where the shader must still compile
    // without them.
    for (uint32_t enabled : {0xFFFFu, 0x0u}) {
        shader_vp_set_start(c.start);
        ASSERT_NE(shader_vp_to_hlsl_inputs(c.words.data(), len, 0, enabled, out.data(), kVpCapacity),
                  kShaderFail);
        EXPECT_EQ(hlsl_check(out.data(), HlslStage::Vertex), "") << c.name << " inputs\n" << out.data();
    }
    // Puts the start back to 0 so that later translations do not inherit this case's value.
    shader_vp_set_start(0);
}

INSTANTIATE_TEST_SUITE_P(rsx, VpCompile, testing::Range<size_t>(0, vp_corpus().size()),
                         [](const testing::TestParamInfo<size_t>& i) { return vp_corpus()[i.param].name; });

// The checker itself rejects what a real compiler rejects.
TEST(rsx_HlslCheck, RejectsOutOfRangeRegister) {
    // Index 40 is outside the 32 registers. Without this test, a checker that returned an empty
    // string for everything would let all the tests above pass.
    const char* bad = "float4 main(float4 p : SV_POSITION) : SV_TARGET {\n"
                      "    float4 r[32]; r[40] = p; return r[40];\n}\n";
    EXPECT_NE(hlsl_check(bad, HlslStage::Pixel), "");
}

} // namespace
