/*
 * Turns code points into pixels with stb_truetype, trying the faces of one chain in order until
 * one has the glyph. host_font_glyph gives a one-bit cell of fixed size, host_font_coverage an
 * 8-bit alpha box of the asked height. Both scale the font's units to pixels, place the glyph on a
 * baseline taken from the face's ascent, and clip it to the box. They share the chain that faces()
 * builds at first use.
 */
#include "host/font.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace {

constexpr float kEmPixels = 12;
constexpr unsigned char kHalfCoverage = 128;
const char* const kFaces[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
};

// info points into data, so the bytes must stay in place and unchanged while info is in use. When
// ok is false, info must not be used.
struct Face {
    std::vector<unsigned char> data;
    stbtt_fontinfo info;
    bool ok;
};

// A file that cannot be opened gives an empty vector, which faces() takes as not installed.
std::vector<unsigned char> read_file(const char* path) {
    std::vector<unsigned char> out;
    if (FILE* f = std::fopen(path, "rb")) {
        unsigned char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

// The chain, loaded once; faces that are not installed stay out of it.
std::vector<Face>& faces() {
    // The chain is allocated once and never freed, so it stays valid while statics are destroyed
    // at exit.
    static std::vector<Face>* chain = [] {
        auto* c = new std::vector<Face>(sizeof kFaces / sizeof kFaces[0]);
        for (size_t i = 0; i < c->size(); i++) {
            Face& f = (*c)[i];
            f.data = read_file(kFaces[i]);
            int offset = f.data.empty() ? -1 : stbtt_GetFontOffsetForIndex(f.data.data(), 0);
            f.ok = offset >= 0 && stbtt_InitFont(&f.info, f.data.data(), offset) != 0;
        }
        return c;
    }();
    return *chain;
}

bool rasterise(const Face& f, uint32_t code_point, HostGlyph* out) {
    int glyph = stbtt_FindGlyphIndex(&f.info, static_cast<int>(code_point));
    // Index 0 is the font's missing-glyph shape; false lets the next face try.
    if (glyph == 0) return false;
    // The em is what fits 12 pixels: with 2048 units per em, an advance of 1024 gives a width of
    // 6.
    float scale = stbtt_ScaleForMappingEmToPixels(&f.info, kEmPixels);
    int advance = 0, bearing = 0, ascent = 0, descent = 0, gap = 0;
    stbtt_GetGlyphHMetrics(&f.info, glyph, &advance, &bearing);
    stbtt_GetFontVMetrics(&f.info, &ascent, &descent, &gap);
    int width = static_cast<int>(std::lround(advance * scale));
    if (width < 1 || width > HOST_GLYPH_CELL) return false;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBox(&f.info, glyph, scale, scale, &x0, &y0, &x1, &y1);
    unsigned char cell[HOST_GLYPH_CELL * HOST_GLYPH_CELL] = {};
    int baseline = static_cast<int>(std::lround(ascent * scale));
    // y0 is negative above the baseline: a baseline of 11 and a y0 of -9 put the first row at 2. A
    // negative position becomes 0, which shifts the glyph instead of writing before the cell.
    int left = std::max(0, x0), top = std::max(0, baseline + y0);
    if (left < HOST_GLYPH_CELL && top < HOST_GLYPH_CELL)
        stbtt_MakeGlyphBitmap(&f.info, cell + top * HOST_GLYPH_CELL + left, HOST_GLYPH_CELL - left,
                              HOST_GLYPH_CELL - top, HOST_GLYPH_CELL, scale, scale, glyph);
    *out = {static_cast<uint32_t>(width), {}};
    // Bit 0 of a row is its leftmost pixel.
    for (int y = 0; y < HOST_GLYPH_CELL; y++)
        for (int x = 0; x < HOST_GLYPH_CELL; x++)
            if (cell[y * HOST_GLYPH_CELL + x] >= kHalfCoverage)
                out->rows[y] |= static_cast<uint16_t>(1u << x);
    return true;
}

} // namespace

bool host_font_glyph(uint32_t code_point, HostGlyph* out) {
    static std::mutex lock; // the rasteriser's scratch state is per font
    std::lock_guard<std::mutex> hold(lock);
    for (const Face& f : faces())
        if (f.ok && rasterise(f, code_point, out)) return true;
    return false;
}

// DejaVu Sans has no semibold cut at hand: the weight is left to the regular face.
bool host_font_coverage(uint32_t code_point, int32_t pixel_height, int32_t, HostCoverage* out) {
    for (const Face& f : faces()) {
        if (!f.ok || pixel_height < 1) continue;
        int glyph = stbtt_FindGlyphIndex(&f.info, static_cast<int>(code_point));
        if (glyph == 0 && code_point != ' ') continue;
        // Here ascent to descent fills the height: 1900 and -500 units at 24 pixels give a scale
        // of 0.01, so the baseline falls on row 19.
        float scale = stbtt_ScaleForPixelHeight(&f.info, static_cast<float>(pixel_height));
        int advance = 0, bearing = 0, ascent = 0, descent = 0, gap = 0;
        stbtt_GetGlyphHMetrics(&f.info, glyph, &advance, &bearing);
        stbtt_GetFontVMetrics(&f.info, &ascent, &descent, &gap);
        // At least one column, so a glyph without an advance does not leave alpha empty.
        out->advance = std::max(1, static_cast<int>(std::lround(advance * scale)));
        out->height = pixel_height;
        out->alpha.assign(static_cast<size_t>(out->advance) * pixel_height, 0);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphBitmapBox(&f.info, glyph, scale, scale, &x0, &y0, &x1, &y1);
        int baseline = static_cast<int>(std::lround(ascent * scale));
        int left = std::max(0, x0), top = std::max(0, baseline + y0);
        if (left < out->advance && top < pixel_height)
            stbtt_MakeGlyphBitmap(&f.info, out->alpha.data() + top * out->advance + left, out->advance - left,
                                  pixel_height - top, out->advance, scale, scale, glyph);
        return true;
    }
    return false;
}
