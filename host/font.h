#pragma once
// Glyphs of the system's fonts for overlay text outside the built-in font: one character at 12
// pixels in a 16 × 16 cell, each pixel on or off.
#include <cstdint>

constexpr int HOST_GLYPH_CELL = 16;

struct HostGlyph {
    uint32_t advance;               // pixels, 1 to 16
    uint16_t rows[HOST_GLYPH_CELL]; // top first; bit x = pixel column x from the left
};

// The first face of the host's chain that has the character with an advance of 1 to 16 pixels;
// false when none has.
bool host_font_glyph(uint32_t code_point, HostGlyph* out);
