/*
 * Runs the cellFont handlers on guest memory, with DejaVu Sans from the host as the real font and
 * expected line metrics worked out from its hhea table. A FontLib is constructed at the start of a
 * case, after the guest memory is set up, so the library is initialised before anything is opened
 * and is ended when the case leaves, even through a failed ASSERT. Opening a font fills a guest
 * record, and the scale, layout, metrics and render calls then take that record's address. Two
 * cases also swap process-wide settings (the current context with its register reader, and the
 * boot root) and put the old values back near their end.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/cellFont.h"
#include "libs/hle_call.h"
#include "src/core/calls/game_library.h"
#include "src/core/process/boot.h"

namespace {

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A file that can't be opened gives an empty vector, not an error, because an iterator over a
// failed stream is already at its end.
std::vector<uint8_t> dejavu() {
    std::ifstream in(kDejaVu, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// hhea's ascent, descent and line gap, read here independently of the library.
struct Hhea {
    int ascent, descent, gap;
};
// Walks the table directory: the count is at byte 4, the 16-byte entries begin at byte 12, and an
// entry's file offset is 8 bytes into it. The bytes must be a whole font, as the offsets are
// followed as they stand. Without an hhea table the result is all zeros and at_out is left as it
// was.
Hhea hhea_of(const std::vector<uint8_t>& f, uint32_t* at_out = nullptr) {
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); };
    auto u32 = [&](size_t at) { return uint32_t{u16(at)} << 16 | u16(at + 2); };
    for (uint32_t i = 0; i < u16(4); i++)
        if (std::memcmp(&f[12 + 16 * i], "hhea", 4) == 0) {
            uint32_t at = u32(12 + 16 * i + 8);
            if (at_out) *at_out = at;
            // The casts restore the sign. A stored descent of 0xFE00 has to read as -512, not
            // 65024, or the ascent minus descent span would be wrong.
            return {int16_t(u16(at + 4)), int16_t(u16(at + 6)), int16_t(u16(at + 8))};
        }
    return {};
}

// The library initialised for a case, ended after it.
struct FontLib {
    FontLib() { EXPECT_EQ(call(cellFontInit, 0), 0u); }
    ~FontLib() { EXPECT_EQ(call(cellFontEnd), 0u); }
};

// The font is copied into guest scratch first, because the handler takes a guest address. A caller
// that passes no answer pointer expects the open to succeed.
uint32_t open_memory(const std::vector<uint8_t>& bytes, uint64_t* answer = nullptr) {
    uint32_t data = test_scratch(static_cast<uint32_t>(bytes.size())), record = test_scratch(16);
    std::memcpy(vm_base + data, bytes.data(), bytes.size());
    uint64_t r = call(cellFontOpenFontMemory, record, data, bytes.size());
    if (answer)
        *answer = r;
    else
        EXPECT_EQ(r, 0u);
    return record;
}

TEST(Font, FontsetLayoutIsFixedProportionsOfTheScale) {
    test_guest_memory();
    FontLib lib;
    uint32_t type = test_scratch(4), record = test_scratch(16), layout = test_scratch(12);
    put_be32(type, 0x14);
    ASSERT_EQ(call(cellFontOpenFontset, 0, type, record), 0u);
    EXPECT_EQ(be32_at(record + 4), 0x14u);
    ASSERT_EQ(font_set_scale(record, 20, 20), 0u);
    EXPECT_EQ(float_at(record + 12), 20.0f);
    ASSERT_EQ(call(cellFontGetHorizontalLayout, record, layout), 0u);
    // At scale 20 the fixed proportions are 0.8, 1.2 and 1.0: 16, 24 and 20.
    EXPECT_FLOAT_EQ(float_at(layout), 16);
    EXPECT_FLOAT_EQ(float_at(layout + 4), 24);
    EXPECT_FLOAT_EQ(float_at(layout + 8), 20);
}

TEST(Font, DejaVuLayoutFollowsItsHhea) {
    test_guest_memory();
    FontLib lib;
    std::vector<uint8_t> font = dejavu();
    ASSERT_FALSE(font.empty()) << kDejaVu;
    Hhea h = hhea_of(font);
    uint32_t record = open_memory(font), layout = test_scratch(12);
    ASSERT_EQ(font_set_scale(record, 16, 16), 0u);
    ASSERT_EQ(call(cellFontGetHorizontalLayout, record, layout), 0u);
    // Descent is negative, so subtracting it adds its size. With an ascent of 1500 and a descent
    // of -500 the span is 2000 units, s is 0.008 and the ascent lands at 12.
    float s = 16.0f / (h.ascent - h.descent);
    EXPECT_FLOAT_EQ(float_at(layout), h.ascent * s);
    EXPECT_FLOAT_EQ(float_at(layout + 4), (h.ascent - h.descent + h.gap) * s);
    FontGlyphMetrics a, missing;
    ASSERT_EQ(font_glyph_metrics(record, 'A', &a), 0u);
    EXPECT_GT(a.words[0], 0);
    EXPECT_GT(a.words[4], 0);
    EXPECT_EQ(a.words[7], a.words[1]);
    ASSERT_EQ(font_glyph_metrics(record, 0xE123, &missing), 0u); // a private-use code it has no glyph for
    // Word 4 alone is not zero for a missing glyph: it is half the scale, 16 / 2 = 8.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(missing.words[i], i == 4 ? 8.0f : 0.0f) << i;
    // The vertical order.
    uint32_t out = test_scratch(32);
    ASSERT_EQ(call(cellFontGetRenderCharGlyphMetricsVertical, record, 'A', out), 0u);
    EXPECT_EQ(float_at(out + 8), 0.0f);
    // The vertical call writes its floats in another order: its sixth float is the horizontal
    // set's word 2.
    EXPECT_EQ(float_at(out + 20), a.words[2]);
}

TEST(Font, GlyphsAreClippedAndTouchOnlyTheFirstByteOfCoveredPixels) {
    test_guest_memory();
    FontLib lib;
    uint32_t record = open_memory(dejavu());
    ASSERT_EQ(font_set_scale(record, 24, 24), 0u);
    constexpr uint32_t kW = 16, kH = 16, kPixel = 4;
    uint32_t buffer = test_scratch(kW * kH * kPixel), surface = test_scratch(20), info = test_scratch(20);
    // A known fill tells written bytes from untouched ones. A pixel whose coverage happened to be
    // 0x11 would count as kept, which does no harm since both counts need only be above zero.
    std::memset(vm_base + buffer, 0x11, kW * kH * kPixel);
    // The surface record holds the buffer address, bytes per row (16 * 4 = 64), bytes per pixel,
    // width and height, in that order.
    const uint32_t s[5] = {buffer, kW * kPixel, kPixel, kW, kH};
    for (int i = 0; i < 5; i++)
        put_be32(surface + 4 * i, s[i]);
    // Left of and above the surface: only part of the glyph lands in it.
    ASSERT_EQ(font_render(record, 'W', surface, -6, 8, 0, info), 0u);
    EXPECT_GT(be32_at(info + 4), 0u);
    uint32_t covered = 0, kept = 0;
    for (uint32_t p = 0; p < kW * kH; p++) {
        const uint8_t* px = vm_base + buffer + p * kPixel;
        EXPECT_EQ(px[1], 0x11);
        EXPECT_EQ(px[2], 0x11);
        EXPECT_EQ(px[3], 0x11);
        if (px[0] != 0x11)
            covered++;
        else
            kept++;
    }
    EXPECT_GT(covered, 0u);
    EXPECT_GT(kept, 0u); // zero coverage keeps the old byte
    // A code without a glyph draws nothing; its image info comes from its metrics.
    std::vector<uint8_t> before(vm_base + buffer, vm_base + buffer + kW * kH * kPixel);
    // The same surface is used again, so the copy in before, not the 0x11 fill, is what the buffer
    // must still equal.
    ASSERT_EQ(font_render(record, 0xE123, surface, 2, 12, 0, info), 0u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), vm_base + buffer));
    EXPECT_EQ(be32_at(info + 4), 0u);
    // A surface whose rows run past 4 GB is refused.
    put_be32(surface, 0xFFFFFF00u);
    // From 0xFFFFFF00 there are 256 bytes left below 4 GB, while 16 rows of 64 bytes need 1024.
    EXPECT_EQ(font_render(record, 'W', surface, 0, 8, 0, 0), FONT_EINVAL);
}

TEST(Font, AZeroHeightFontOrHheaOutsideTheFileHasNoGlyphData) {
    test_guest_memory();
    FontLib lib;
    std::vector<uint8_t> font = dejavu();
    uint32_t hhea = 0;
    Hhea h = hhea_of(font, &hhea);
    // Stops the case before the writes below if no table was found, since they use this offset.
    ASSERT_NE(hhea, 0u);
    // Copying both bytes of the ascent makes the span zero, which would be the divisor when the
    // scale is worked out.
    font[hhea + 6] = font[hhea + 4]; // descent = ascent
    font[hhea + 7] = font[hhea + 5];
    (void)h;
    uint32_t record = open_memory(font), layout = test_scratch(12);
    ASSERT_EQ(font_set_scale(record, 10, 10), 0u);
    ASSERT_EQ(call(cellFontGetHorizontalLayout, record, layout), 0u);
    EXPECT_FLOAT_EQ(float_at(layout), 8); // the fixed proportions
    std::vector<uint8_t> cut(font.begin(), font.begin() + 2048);
    // The font still opens when cut short. Its line height then comes from the fixed proportions,
    // 1.2 * 10 = 12.
    uint32_t cut_record = open_memory(cut);
    ASSERT_EQ(font_set_scale(cut_record, 10, 10), 0u);
    ASSERT_EQ(call(cellFontGetHorizontalLayout, cut_record, layout), 0u);
    EXPECT_FLOAT_EQ(float_at(layout + 4), 12);
}

TEST(Font, SlotsRenderersAndBinding) {
    test_guest_memory();
    FontLib lib;
    EXPECT_EQ(call(cellFontInit, 0), FONT_EALREADY);
    uint32_t renderer = test_scratch(4), type = test_scratch(4);
    ASSERT_EQ(call(cellFontCreateRenderer, 0, renderer), 0u);
    std::vector<uint32_t> records;
    for (uint32_t i = 0; i < FONT_SLOTS; i++) {
        records.push_back(test_scratch(16));
        ASSERT_EQ(call(cellFontOpenFontset, 0, type, records.back()), 0u);
    }
    // With the slots used up, one more open fails even though its record is fresh.
    EXPECT_EQ(call(cellFontOpenFontset, 0, type, test_scratch(16)), FONT_ENOMEM);
    EXPECT_EQ(call(cellFontBindRenderer, records[0], be32_at(renderer)), 0u);
    // A font holds one renderer at a time. Binding again is refused, even with the same renderer,
    // until the unbind below.
    EXPECT_EQ(call(cellFontBindRenderer, records[0], be32_at(renderer)), FONT_EBOUND);
    EXPECT_EQ(call(cellFontUnbindRenderer, records[0]), 0u);
    EXPECT_EQ(call(cellFontBindRenderer, records[0], be32_at(renderer)), 0u);
    // One renderer was created, and 3 is not its handle.
    EXPECT_EQ(call(cellFontBindRenderer, records[1], 3), FONT_EINVAL);
    EXPECT_EQ(call(cellFontCloseFont, records[2]), 0u);
    EXPECT_EQ(call(cellFontCloseFont, records[2]), FONT_EINVAL);
    EXPECT_EQ(call(cellFontDestroyRenderer, be32_at(renderer)), 0u);
}

TEST(Font, FloatArgumentsComeFromTheGameLibrary) {
    test_guest_memory();
    FontLib lib;
    uint32_t type = test_scratch(4), record = test_scratch(16);
    ASSERT_EQ(call(cellFontOpenFontset, 0, type, record), 0u);
    PpuContext ctx = test_guest_context();
    PpuContext* was = thread_state().current_context;
    // The context is a local, so the old pointer must be back before the case returns. The checks
    // in between are EXPECTs, which carry on after a failure and so reach the restoring lines.
    thread_state().current_context = &ctx;
    auto saved = ppu_game.fpr;
    ppu_game.fpr = nullptr; // the record's values are kept
    EXPECT_EQ(call(cellFontSetScalePixel, record), 0u);
    EXPECT_EQ(float_at(record + 12), 1.0f);
    // Register 1 answers 12 and others 18, so a swapped pair would show in the record: the first
    // value belongs at offset 8, the second at 12.
    ppu_game.fpr = [](const PpuContext*, uint32_t n) { return n == 1 ? 12.0 : 18.0; };
    EXPECT_EQ(call(cellFontSetScalePixel, record), 0u);
    EXPECT_EQ(float_at(record + 8), 12.0f);
    EXPECT_EQ(float_at(record + 12), 18.0f);
    ppu_game.fpr = saved;
    thread_state().current_context = was;
}

TEST(Font, FilePathsGoThroughTheGuestMapping) {
    test_guest_memory();
    FontLib lib;
    std::filesystem::path dir = test_temp_dir("font_file");
    std::filesystem::create_directories(dir / "data");
    std::filesystem::copy_file(kDejaVu, dir / "data" / "f.ttf");
    std::string root = dir.string();
    const char* was = boot_vfs_root;
    // The setting is a bare pointer into root, so root has to outlive its use.
    boot_vfs_root = root.c_str();
    uint32_t path = test_scratch(32), record = test_scratch(16), layout = test_scratch(12);
    // Eleven characters and the terminating NUL.
    std::memcpy(vm_base + path, "/data/f.ttf", 12);
    EXPECT_EQ(call(cellFontOpenFontFile, record, path), 0u);
    ASSERT_EQ(font_set_scale(record, 16, 16), 0u);
    ASSERT_EQ(call(cellFontGetHorizontalLayout, record, layout), 0u);
    EXPECT_NE(float_at(layout), 16 * 0.8f); // glyph data, not the fixed proportions
    std::memcpy(vm_base + path, "/data/none.ttf", 15);
    EXPECT_EQ(call(cellFontOpenFontFile, test_scratch(16), path), FONT_EOPEN);
    boot_vfs_root = was;
    std::filesystem::remove_all(dir);
}

} // namespace
