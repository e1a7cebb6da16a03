/*
 * Covers the cellFontFT and cellFreeType handlers, whose answers here come from a font's size and
 * not from font data: 16 bytes of scratch open as a font. FtLib pairs init with end for the font
 * cases, while the FreeType case makes both calls itself. Sizes are kept in the record as
 * multiples of 16, and metrics and blank glyphs are scaled from that.
 */
#include <cstring>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/cellFontFT.h"
#include "libs/hle_call.h"

namespace {

struct FtLib {
    FtLib() { EXPECT_EQ(call(cellFontFTInit, 0, 0), 0u); }
    ~FtLib() { EXPECT_EQ(call(cellFontFTEnd), 0u); }
};

TEST(FontFT, UnsizedFontsAnswerProportionsOf16AndBlankGlyphs) {
    test_guest_memory();
    FtLib lib;
    uint32_t record = test_scratch(28), metrics = test_scratch(16), image = test_scratch(20),
             pixels = test_scratch(128);
    ASSERT_EQ(call(cellFontFTOpenFontMemory, 0, test_scratch(16), 16, 0, record), 0u);
    EXPECT_EQ(be32_at(record + 4), 2u);
    EXPECT_EQ(float_at(record + 8), 1.0f);
    ASSERT_EQ(call(cellFontFTGetFontMetrics, record, metrics), 0u);
    // An unsized font counts as 16, giving 0.8, -0.2, 1.2 and 0.6 times 16.
    const float want[4] = {12.8f, -3.2f, 19.2f, 9.6f};
    for (int i = 0; i < 4; i++)
        EXPECT_FLOAT_EQ(float_at(metrics + 4 * i), want[i]) << i;
    std::memset(vm_base + pixels, 0xEE, 128);
    put_be32(image, pixels);
    ASSERT_EQ(call(cellFontFTRenderGlyph, record, 0, image), 0u);
    // The blank glyph is 8 wide and 12 high with 8 bytes per row, so 96 bytes are cleared: byte 95
    // is zero and byte 96 keeps its fill.
    EXPECT_EQ(be32_at(image + 4), 8u);
    EXPECT_EQ(be32_at(image + 8), 12u);
    EXPECT_EQ(be32_at(image + 12), 8u);
    EXPECT_EQ(vm_base[pixels + 95], 0);
    EXPECT_EQ(vm_base[pixels + 96], 0xEE);
    ASSERT_EQ(fontft_set_size(record, 32), 0u);
    // 32 / 16 = 2.
    EXPECT_EQ(float_at(record + 8), 2.0f);
    // A size whose blank glyph would leave the guest space is refused.
    ASSERT_EQ(fontft_set_size(record, 1e9f), 0u);
    EXPECT_EQ(call(cellFontFTRenderGlyph, record, 0, image), FONTFT_EINVAL);
    EXPECT_EQ(call(cellFontFTCloseFont, record), 0u);
    EXPECT_EQ(be32_at(record + 8), 0u);
    EXPECT_EQ(call(cellFontFTCloseFont, record), FONTFT_EINVAL); // id 0 is free again
}

TEST(FontFT, SlotsCodesAndKerning) {
    test_guest_memory();
    // Comes before FtLib is constructed, so the library is not yet initialised.
    EXPECT_EQ(call(cellFontFTOpenFontMemory, 0, 1, 1, 0, test_scratch(28)), FONTFT_ENOTINIT);
    FtLib lib;
    EXPECT_EQ(call(cellFontFTInit, 0, 0), FONTFT_EALREADY);
    uint32_t path = test_scratch(16);
    std::memcpy(vm_base + path, "/f.ttf", 7);
    for (uint32_t i = 0; i < FONTFT_SLOTS; i++)
        ASSERT_EQ(call(cellFontFTOpenFontFile, 0, path, 0, test_scratch(28)), 0u);
    EXPECT_EQ(call(cellFontFTOpenFontFile, 0, path, 0, test_scratch(28)), FONTFT_ENOMEM);
    uint32_t out = test_scratch(8);
    // The character code itself is the answer: 65 gives 65.
    EXPECT_EQ(call(cellFontFTGetCharGlyphCode, 0, 65, out), 0u);
    EXPECT_EQ(be32_at(out), 65u);
    // Stale sevens in both words show that the zeros read back were written by the call.
    put_be32(out, 7);
    put_be32(out + 4, 7);
    EXPECT_EQ(call(cellFontFTGetKerning, 0, 0, 0, out, out + 4), 0u);
    EXPECT_EQ(be64_at(out), 0u);
}

TEST(FreeType, VersionAndLibrary) {
    test_guest_memory();
    uint32_t out = test_scratch(12);
    EXPECT_EQ(call(cellFreeTypeGetLibrary, out), FREETYPE_ENOTINIT);
    ASSERT_EQ(call(cellFreeTypeInit, 0, 0), 0u);
    EXPECT_EQ(call(cellFreeTypeInit, 0, 0), FREETYPE_EALREADY);
    EXPECT_EQ(call(cellFreeTypeGetLibrary, out), 0u);
    EXPECT_EQ(be32_at(out), 1u);
    EXPECT_EQ(call(cellFreeTypeGetVersion, out), 0u);
    // The three words read as version 2.4.12.
    EXPECT_EQ(be32_at(out), 2u);
    EXPECT_EQ(be32_at(out + 4), 4u);
    EXPECT_EQ(be32_at(out + 8), 12u);
    EXPECT_EQ(call(cellFreeTypeGetVersion, 0), FREETYPE_EINVAL);
    EXPECT_EQ(call(cellFreeTypeEnd), 0u);
}

} // namespace
