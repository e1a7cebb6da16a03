#pragma once
// The text overlay: lists of text and filled rectangles on a 1280 × 720 canvas that other layers
// build, in three layers combined into one list for the overlay pass. Text uses a built-in 5 × 7
// font; text with characters outside it is drawn from system-font glyphs as runs of rectangles.
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr uint32_t OVERLAY_MAX_ITEMS = 0x4000;
constexpr uint32_t OVERLAY_TEXT_POOL = 0x4000;
constexpr uint32_t OVERLAY_LAYERS = 3;
constexpr float OVERLAY_CANVAS_W = 1280, OVERLAY_CANVAS_H = 720;

enum OverlayFlags : uint8_t {
    OVERLAY_SHADOW = 1 << 0,
    OVERLAY_RIGHT = 1 << 1,  // right-aligned at x
    OVERLAY_CENTRE = 1 << 2, // centred on x
};

struct OverlayItem {
    float x, y, w, h; // canvas units; w and h are 0 for text
    float scale;      // text only
    uint32_t colour;  // 0xRRGGBBAA
    uint32_t text;    // offset into the layer's text pool
    uint8_t is_text;
    uint8_t flags;
};
static_assert(offsetof(OverlayItem, h) == 12, "placement reads x, y, w and h as one 16-byte load");

struct OverlayLayer {
    uint32_t count;
    uint32_t text_used;
    OverlayItem items[OVERLAY_MAX_ITEMS];
    char text[OVERLAY_TEXT_POOL];
};

// The layers and the combined list, under `lock`; the overlay pass copies the combined list.
struct OverlayLists {
    std::mutex lock;
    OverlayLayer layers[OVERLAY_LAYERS];
    OverlayLayer combined;
};
extern OverlayLists& overlay_lists();

void overlay_begin();
// 0..2 starts building that layer; any other value stops building.
void overlay_begin_layer(uint32_t layer);
void overlay_add_rect(float x, float y, float w, float h, uint32_t colour);
void overlay_add_text(float x, float y, float scale, uint32_t colour, int32_t flags, const char* utf8);
void overlay_end();
void overlay_clear_layer(uint32_t layer);
void overlay_clear();
// The builder's list as it stands (tests).
const OverlayLayer& overlay_build_list();

// The font: 128 slots of 8 rows (rows 0..6), bit x = column x from the left.
constexpr int OVERLAY_FONT_SLOTS = 128;
constexpr int OVERLAY_GLYPH_W = 5, OVERLAY_GLYPH_H = 7;
const uint8_t (&overlay_font())[OVERLAY_FONT_SLOTS][8];
bool overlay_font_defined(uint32_t slot);
// The next font slot of a UTF-8 text, advancing the cursor; 0 at its end. Characters outside the
// font become '?'.
uint32_t overlay_next_char(const char** cursor);
// The next code point of a UTF-8 text, advancing the cursor: 0 at its end, false for an invalid
// sequence (bad lead byte, missing continuation, overlong form, surrogate, above U+10FFFF).
bool overlay_next_code_point(const char** cursor, uint32_t* code_point);
// 1 when the text needs system-font glyphs.
int32_t overlay_text_needs_glyphs(const char* utf8);
float overlay_text_width(const char* utf8, float scale);
bool overlay_text_ready(const char* utf8);
bool overlay_text_prepare(const char* utf8);

// The glyph cache.
constexpr uint32_t OVERLAY_GLYPH_CACHE = 512;
struct OverlayGlyph {
    uint32_t code_point, ok, advance;
    uint16_t rows[16];
};
// The cached glyph (rasterised now when `rasterise` and not yet cached); its ok.
uint32_t overlay_glyph_get(uint32_t code_point, OverlayGlyph* out, bool rasterise);
