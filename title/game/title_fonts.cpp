/*
 * Draws the first two roster names into a guest pixel buffer through cellFont, then exercises the
 * FreeType side of the library and its version answer. Both halves work on fixed records inside
 * kMediaArea and feed one combined result. The names must be drawn first, because that step writes
 * the font path which the FreeType step opens again.
 */
#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/game/title_media.h"

namespace title {

namespace {

// Byte offsets from kMediaArea. The pixels take 256 x 32 = 8192 bytes, so they run from 0x8000 up
// to 0xA000.
enum FontRecords : uint32_t {
    FR_PATH = 0x7000,
    FR_FONT = 0x7100,    // FontRecord, 16 bytes
    FR_METRICS = 0x7140, // 8 floats
    FR_SURFACE = 0x7180, // RenderSurfaceRecord
    FR_INFO = 0x71C0,
    FR_FT_FONT = 0x7200, // FontFtRecord, 28 bytes
    FR_VERSION = 0x7240,
    FR_PIXELS = 0x8000, // kNamesWidth x kNamesHeight, one byte a pixel
};
constexpr uint32_t kNamesWidth = 256, kNamesHeight = 32;
constexpr double kNameScale = 16, kBaselineY = 20, kSecondNameX = 128;
constexpr uint32_t kFreeTypeVersion[3] = {2, 4, 12};

uint32_t at(FontRecords r) {
    return kMediaArea + r;
}

uint32_t lib(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(library_call(ctx, nid_of(name), args));
}

float float_at(uint32_t a) {
    uint32_t bits = vm_read32(a);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// One name from `x` on the baseline; false when a call failed.
bool draw(PpuContext* ctx, const char* name, double x) {
    for (const char* c = name; *c; c++) {
        // Position goes in as float arguments set ahead of the call, so both are set anew for each
        // glyph.
        set_float_argument(ctx, 1, x);
        set_float_argument(ctx, 2, kBaselineY);
        if (lib(ctx, "cellFontRenderCharGlyphImage",
                {at(FR_FONT), static_cast<uint8_t>(*c), at(FR_SURFACE), 0, 0, at(FR_METRICS), at(FR_INFO)}) !=
            0)
            return false;
        // The fifth float of the glyph's metrics is its advance, which places the next character.
        x += float_at(at(FR_METRICS) + 16);
    }
    return true;
}

bool names(PpuContext* ctx, uint32_t* covered) {
    // Cleared a word at a time, so that old bytes are not counted as covered pixels.
    for (uint32_t i = 0; i < kNamesWidth * kNamesHeight; i += 4)
        vm_write32(at(FR_PIXELS) + i, 0);
    // Buffer, bytes a row, bytes a pixel, width and height, in that order.
    const uint32_t surface[5] = {at(FR_PIXELS), kNamesWidth, 1, kNamesWidth, kNamesHeight};
    for (uint32_t i = 0; i < 5; i++)
        vm_write32(at(FR_SURFACE) + 4 * i, surface[i]);
    write_guest_bytes(at(FR_PATH), kFontPath, static_cast<uint32_t>(std::strlen(kFontPath)) + 1);
    if (lib(ctx, "cellFontInit", {0}) != 0) return false;
    bool ok = lib(ctx, "cellFontOpenFontFile", {at(FR_FONT), at(FR_PATH)}) == 0;
    set_float_argument(ctx, 1, kNameScale);
    set_float_argument(ctx, 2, kNameScale);
    ok = ok && lib(ctx, "cellFontSetScalePixel", {at(FR_FONT)}) == 0 &&
         float_at(at(FR_FONT) + 12) == kNameScale;
    ok = ok && draw(ctx, kRoster[0].name, 0) && draw(ctx, kRoster[1].name, kSecondNameX);
    // The call stands left of the && so that it still runs when an earlier step has failed.
    ok = lib(ctx, "cellFontCloseFont", {at(FR_FONT)}) == 0 && ok;
    ok = lib(ctx, "cellFontEnd", {}) == 0 && ok;
    *covered = 0;
    for (uint32_t i = 0; i < kNamesWidth * kNamesHeight; i++)
        *covered += vm_read8(at(FR_PIXELS) + i) != 0;
    // Calls that all succeed but leave the surface blank still count as a failure.
    return ok && *covered > 0;
}

bool versions(PpuContext* ctx) {
    bool ok = lib(ctx, "cellFontFTInit", {0, 0}) == 0;
    ok = ok && lib(ctx, "cellFontFTOpenFontFile", {0, at(FR_PATH), 0, at(FR_FT_FONT)}) == 0;
    ok = ok && lib(ctx, "cellFontFTCloseFont", {at(FR_FT_FONT)}) == 0;
    ok = lib(ctx, "cellFontFTEnd", {}) == 0 && ok;
    ok = lib(ctx, "cellFreeTypeInit", {0, 0}) == 0 && ok;
    ok = ok && lib(ctx, "cellFreeTypeGetVersion", {at(FR_VERSION)}) == 0;
    // Major, minor and patch are compared word by word, and the first mismatch ends the loop.
    for (uint32_t i = 0; ok && i < 3; i++)
        ok = vm_read32(at(FR_VERSION) + 4 * i) == kFreeTypeVersion[i];
    ok = lib(ctx, "cellFreeTypeEnd", {}) == 0 && ok;
    return ok;
}

} // namespace

void title_draw_names(PpuContext* ctx) {
    uint32_t covered = 0;
    // Declarators are evaluated in order, so names has stored the path before versions uses it.
    bool drawn = names(ctx, &covered), answered = versions(ctx);
    set_result(RES_FONTS_OK, drawn && answered);
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: names drawn (%u covered pixels)\n", covered);
    console_print(ctx, line);
}

} // namespace title
