#pragma once
// Placement of the overlay list on a back buffer: the 1280 × 720 canvas is mapped onto the part
// that shows the game picture (by the PS3_PICTURE mode), and every item becomes screen quads.
#include <cstddef>
#include <cstdint>

#include "display/overlay.h"

constexpr int32_t OVERLAY_MAX_QUADS = 16384;
constexpr int32_t OVERLAY_RECT_GLYPH = -1;

struct OverlayPlacedQuad {
    float x0, y0, x1, y1; // back-buffer pixels
    int32_t glyph;        // OVERLAY_RECT_GLYPH, else a font slot
    uint32_t colour;      // 0xRRGGBBAA
};

// The GPU record of one quad, read by the overlay's vertex shader as one instance's inputs.
struct OverlayQuad {
    float r[4];  // x0, y0, x1, y1 in clip space
    float uv[4]; // the glyph cell in font pixels: 0, 0, 5, 7
    uint32_t colour;
    uint32_t glyph; // OVERLAY_QUAD_RECT for a rectangle
    // The glyph's font rows 0..3 and 4..6 (byte r = row r), 0 for a rectangle: the pixel shader
    // decodes them as it would the font table's words glyph x 2 and glyph x 2 + 1, without the
    // indexed constant read some shader compilers refuse.
    uint32_t font[2];
};
static_assert(sizeof(OverlayQuad) == 48, "the pipeline's per-instance stride");
static_assert(offsetof(OverlayQuad, colour) == 32, "colour, glyph and font words are one 16-byte store");
constexpr uint32_t OVERLAY_QUAD_RECT = 0xFFFFFFFF;

enum OverlayPicture : int32_t {
    OVERLAY_PICTURE_FIT,
    OVERLAY_PICTURE_FILL,
    OVERLAY_PICTURE_STRETCH,
    OVERLAY_PICTURE_4X3
};
// PS3_PICTURE: "fill", "zoom" or "1"; "stretch" or "2"; "4x3", "4:3", "43" or "3"; else fit (any case,
// at most 15 characters).
OverlayPicture overlay_parse_picture(const char* text);

// With the PS3_PICTURE mode read once.
int32_t overlay_place_items(const OverlayLayer& list, uint32_t bb_width, uint32_t bb_height,
                            uint32_t picture_width, uint32_t picture_height, OverlayPlacedQuad* out,
                            int32_t max);
int32_t overlay_place_items_in(OverlayPicture mode, const OverlayLayer& list, uint32_t bb_width,
                               uint32_t bb_height, uint32_t picture_width, uint32_t picture_height,
                               OverlayPlacedQuad* out, int32_t max);

// The same placement written straight as GPU records for that back buffer, in one pass: `out` may
// be mapped upload memory (it is only written, in whole records).
int32_t overlay_place_records(OverlayPicture mode, const OverlayLayer& list, uint32_t bb_width,
                              uint32_t bb_height, uint32_t picture_width, uint32_t picture_height,
                              OverlayQuad* out, int32_t max);
// The PS3_PICTURE mode, read once.
OverlayPicture overlay_picture();

// Writes `n` placed quads for a back buffer of width × height as GPU records.
void overlay_write_quads(const OverlayPlacedQuad* placed, int32_t n, uint32_t width, uint32_t height,
                         OverlayQuad* out);

// The fixed test pattern (RSX_OVERLAY_TEST=1).
void overlay_test_pattern(OverlayLayer* out);
