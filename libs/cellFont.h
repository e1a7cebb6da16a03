#pragma once
// cellFont: TrueType fonts from files or guest memory through stb_truetype, line and glyph metrics
// from the font's own hhea and hmtx tables, and single glyphs rendered as 8-bit coverage into a
// guest surface. System fontsets carry no glyph data and answer with fixed proportions.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t FONT_EINVAL = 0x80540002;
constexpr uint32_t FONT_ENOTINIT = 0x80540003;
constexpr uint32_t FONT_EALREADY = 0x80540004;
constexpr uint32_t FONT_ENOMEM = 0x80540005;
constexpr uint32_t FONT_EOPEN = 0x80540007;
constexpr uint32_t FONT_EBOUND = 0x80540011;
constexpr uint32_t FONT_SLOTS = 8;
constexpr uint32_t FONT_RENDERERS = 4;
// A font file larger than this is refused as memory the host will not give.
constexpr uint64_t FONT_FILE_MAX = 64u << 20;

// Metrics of a glyph in pixels: width, height, bearing x, bearing y, advance, then the vertical
// bearing x, bearing y and advance.
struct FontGlyphMetrics {
    float words[8];
};

// The plain functions under the handlers: `font` is a FontRecord's guest address.
uint32_t font_set_scale(uint32_t font, float x, float y);
uint32_t font_glyph_metrics(uint32_t font, uint32_t code, FontGlyphMetrics* out);
uint32_t font_render(uint32_t font, uint32_t code, uint32_t surface, float x, float y, uint32_t metrics_at,
                     uint32_t info_at);

uint64_t cellFontInit(HLE_ARGS);
uint64_t cellFontEnd(HLE_ARGS);
uint64_t cellFontOpenFontFile(HLE_ARGS);   // r3 font record, r4 path
uint64_t cellFontOpenFontMemory(HLE_ARGS); // r3 font record, r4 data, r5 size
uint64_t cellFontOpenFontset(HLE_ARGS);    // r4 type word, r5 font record
uint64_t cellFontCloseFont(HLE_ARGS);
uint64_t cellFontCreateRenderer(HLE_ARGS); // r4 renderer destination
uint64_t cellFontDestroyRenderer(HLE_ARGS);
uint64_t cellFontBindRenderer(HLE_ARGS); // r3 font, r4 renderer
uint64_t cellFontUnbindRenderer(HLE_ARGS);
uint64_t cellFontSetScalePixel(HLE_ARGS);             // r3 font, f1 x, f2 y
uint64_t cellFontSetEffectWeight(HLE_ARGS);           // r3 font, f1
uint64_t cellFontSetEffectSlant(HLE_ARGS);            // r3 font, f1
uint64_t cellFontGetHorizontalLayout(HLE_ARGS);       // r3 font, r4 layout
uint64_t cellFontGetRenderCharGlyphMetrics(HLE_ARGS); // r3 font, r4 code, r5 metrics
uint64_t cellFontGetRenderCharGlyphMetricsVertical(HLE_ARGS);
// r3 font, r4 code, r5 surface, f1 x, f2 y, r8 metrics, r9 image info.
uint64_t cellFontRenderCharGlyphImage(HLE_ARGS);
