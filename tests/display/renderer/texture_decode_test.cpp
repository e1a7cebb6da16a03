// The one texture decoder with the live-draw cache's options: every format into RGBA8 through the
// intermediate texel, remaps applied per texel, A1R5G5B5 alpha, and the default conversion left as
// it was when no option is asked for.
#include <gtest/gtest.h>

#include <vector>

#include "display/renderer/guest_formats.h"

namespace {

constexpr uint32_t kIdentity = RSX_TEX_REMAP_IDENTITY;
// Remap builders: source selects (0 A, 1 R, 2 G, 3 B) and operations (0 zero, 1 one, 2 source) of
// the output channels A, R, G, B.
constexpr uint32_t remap(uint32_t sa, uint32_t sr, uint32_t sg, uint32_t sb, uint32_t oa = 2,
                         uint32_t orr = 2, uint32_t og = 2, uint32_t ob = 2) {
    return sa | sr << 2 | sg << 4 | sb << 6 | oa << 8 | orr << 10 | og << 12 | ob << 14;
}
static_assert(remap(0, 1, 2, 3) == kIdentity);

TEST(TextureDecode, TexelsIntoRgba8) {
    struct Case {
        const char* name;
        uint32_t base;
        std::vector<uint8_t> src;
        uint32_t remap;
        bool a1_opaque;
        uint8_t want[4]; // R, G, B, A
    } cases[] = {
        {"A8R8G8B8 identity", 0x85, {0x11, 0x22, 0x33, 0x44}, kIdentity, false, {0x22, 0x33, 0x44, 0x11}},
        {"remap word 0 reads as the identity",
         0x85,
         {0x11, 0x22, 0x33, 0x44},
         0,
         false,
         {0x22, 0x33, 0x44, 0x11}},
        {"alpha forced one",
         0x85,
         {0x00, 0x22, 0x33, 0x44},
         remap(0, 1, 2, 3, 1),
         false,
         {0x22, 0x33, 0x44, 255}},
        {"red forced zero",
         0x85,
         {0x11, 0x22, 0x33, 0x44},
         remap(0, 1, 2, 3, 2, 0),
         false,
         {0, 0x33, 0x44, 0x11}},
        {"red and blue swapped",
         0x85,
         {0x11, 0x22, 0x33, 0x44},
         remap(0, 3, 2, 1),
         false,
         {0x44, 0x33, 0x22, 0x11}},
        {"A1R5G5B5 bit 15 clear: transparent", 0x82, {0x7C, 0x00}, kIdentity, false, {255, 0, 0, 0}},
        {"A1R5G5B5 bit 15 clear, LD_FORCE_A1_OPAQUE", 0x82, {0x7C, 0x00}, kIdentity, true, {255, 0, 0, 255}},
        {"A1R5G5B5 bit 15 set", 0x82, {0x80, 0x1F}, kIdentity, false, {0, 0, 255, 255}},
        {"A4R4G4B4", 0x83, {0x8F, 0x4A}, kIdentity, false, {255, 0x44, 0xAA, 0x88}},
        {"R5G6B5", 0x84, {0x07, 0xE0}, kIdentity, false, {0, 255, 0, 255}},
        {"R5G6B5 mid", 0x84, {0x84, 0x10}, kIdentity, false, {131, 129, 131, 255}},
        {"B8 grey", 0x81, {0x5A}, kIdentity, false, {0x5A, 0x5A, 0x5A, 255}},
        {"G8B8", 0x8B, {0x10, 0x20}, kIdentity, false, {0x10, 0x10, 0x20, 255}},
        {"DEPTH24_D8 as byte 0", 0x90, {0x80, 0x01, 0x02, 0x03}, kIdentity, false, {0x80, 0x80, 0x80, 255}},
        {"half floats: 1, 0.5, -2, infinity",
         0x9A,
         {0x3C, 0, 0x38, 0, 0xC0, 0, 0x7C, 0},
         kIdentity,
         false,
         {255, 128, 0, 255}},
    };
    for (const Case& c : cases) {
        uint8_t out[4];
        rsx_texel_to_rgba8(c.base, c.src.data(), {true, c.remap, c.a1_opaque, false}, out);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(out[k], c.want[k]) << c.name << " " << k;
    }
}

// A level in RGBA8 through the options, texel by texel and by the word rotation, swizzled and
// linear; the default conversion of the same level is the default renderer's, unchanged.
TEST(TextureDecode, LevelsWithOptions) {
    const uint32_t w = 4, h = 2;
    std::vector<uint8_t> src(w * h * 4);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t format : {0x85u, 0xA5u}) {
        RsxTexLayout l;
        ASSERT_EQ(rsx_tex_layout(format, w, h, &l), 0);
        std::vector<uint8_t> fast(w * h * 4), slow(w * h * 4), plain(w * h * 4);
        ASSERT_TRUE(
            rsx_tex_convert_level_with(fast.data(), w * 4, src.data(), w, h, &l, {true, 0, false, false}));
        ASSERT_TRUE(
            rsx_tex_convert_level_with(slow.data(), w * 4, src.data(), w, h, &l, {true, 0, false, true}));
        rsx_tex_convert_level(plain.data(), w * 4, src.data(), w, h, &l, 0);
        EXPECT_EQ(fast, slow) << format;
        EXPECT_EQ(fast, plain) << format;
        // Texel (1, 1): swizzled index 3 (x bit 0, y bit 0), linear 1 x 4 + 1.
        uint32_t at = format == 0x85 ? 3 : 5;
        EXPECT_EQ(fast[4 * (w + 1) + 0], src[4 * at + 1]) << format;
        EXPECT_EQ(fast[4 * (w + 1) + 3], src[4 * at + 0]) << format;
    }
    RsxTexLayout l;
    ASSERT_EQ(rsx_tex_layout(0x9C, 1, 1, &l), 0);
    uint8_t out[4] = {};
    EXPECT_FALSE(rsx_tex_convert_level_with(out, 4, src.data(), 1, 1, &l, {true, 0, false, false}))
        << "X32 float has no RGBA8 decode";
}

} // namespace
