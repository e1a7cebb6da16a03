#pragma once
// A system panel's picture: a 32-bit top-down BGRA surface drawn from the panel's state, its icons
// decoded from files (at most 2048 pixels a side, composited over the row's colour), and the BMP
// dump of it.
#include <cstdint>
#include <string>
#include <vector>

#include "libs/sysui.h"

constexpr int32_t SYSUI_ICON_MAX_SIDE = 2048;
constexpr uint32_t SYSUI_ICON_CACHE = 16;

struct SysuiSurface {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels; // 0xAARRGGBB, top row first
};

struct SysuiIcon {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels; // opaque, over the background it was composited on
};
// Decodes an image file's first frame; false for a file that is no image, or one with a side of
// 0 or above 2048 pixels.
bool sysui_icon_decode(const uint8_t* data, size_t size, uint32_t background, SysuiIcon* out);
// The icons of the running panel, by path and background, at most 16 (a failure counts too).
const SysuiIcon* sysui_icon_cached(const char* path, uint32_t background);
void sysui_icon_cache_clear();

void sysui_draw(const SysuiPanel& panel, SysuiSurface* surface);
// The BMP file of a surface: the 14-byte file header, the 40-byte information header (negative
// height: top-down), the pixels.
std::vector<uint8_t> sysui_bmp(const SysuiSurface& surface);
