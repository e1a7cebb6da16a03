#pragma once
// A small built-in 5×7 font for the status lines of windows whose host has no text drawing.
#include <cstdint>

constexpr int STATUS_GLYPH_W = 5;
constexpr int STATUS_GLYPH_H = 7;
constexpr int STATUS_ADVANCE = STATUS_GLYPH_W + 1;

// The glyph's rows, top first, bit 4 the leftmost column; null for characters it lacks (letters
// in either case share one glyph).
const uint8_t* status_glyph(char c);
// Writes `text` into a 32-bit pixel buffer at (x, y), each font pixel a `scale`-sided square of
// `colour`, clipped to the buffer.
void status_draw_text(uint32_t* pixels, int width, int height, int pitch_pixels, int x, int y, int scale,
                      uint32_t colour, const char* text);
