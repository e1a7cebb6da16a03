#pragma once
// Placement of the overlay list on a back buffer: the 1280 × 720 canvas is mapped onto the part
// that shows the game picture (by the PS3_PICTURE mode), and every item becomes screen quads.
#include <cstdint>

#include "display/overlay.h"

constexpr int32_t OVERLAY_MAX_QUADS = 16384;
constexpr int32_t OVERLAY_RECT_GLYPH = -1;

struct OverlayPlacedQuad {
    float x0, y0, x1, y1; // back-buffer pixels
    int32_t glyph;        // OVERLAY_RECT_GLYPH, else a font slot
    uint32_t colour;      // 0xRRGGBBAA
};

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

// The fixed test pattern (RSX_OVERLAY_TEST=1).
void overlay_test_pattern(OverlayLayer* out);
