#pragma once
// Glyphs of the system's fonts for overlay text outside the built-in font: one character at 12
// pixels in a 16 × 16 cell, each pixel on or off.
#include <cstdint>
#include <vector>

constexpr int HOST_GLYPH_CELL = 16;

struct HostGlyph {
    uint32_t advance;               // pixels, 1 to 16
    uint16_t rows[HOST_GLYPH_CELL]; // top first; bit x = pixel column x from the left
};

// The first face of the host's chain that has the character with an advance of 1 to 16 pixels;
// false when none has.
bool host_font_glyph(uint32_t code_point, HostGlyph* out);

// One character at a given pixel height, with grey coverage for panel text: a box `height`
// pixels high (the font's ascent and descent scaled into it) and `advance` wide, row by row, 0 to
// 255 per pixel. `weight` 400 normal, 600 semibold.
struct HostCoverage {
    int32_t advance = 0, height = 0;
    std::vector<uint8_t> alpha; // advance x height
};
bool host_font_coverage(uint32_t code_point, int32_t pixel_height, int32_t weight, HostCoverage* out);
