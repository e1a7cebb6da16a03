#pragma once
// Reading the renderer's BMP dumps back in tests.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline std::vector<uint8_t> file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Pixel (x, y), y from the top, of a 24-bit BMP as 0xRRGGBB; 0 past the file's end.
inline uint32_t bmp_pixel(const std::vector<uint8_t>& bmp, uint32_t x, uint32_t y) {
    if (bmp.size() < 54) return 0;
    uint32_t w = le32(bmp, 18), h = le32(bmp, 22), row = (w * 3 + 3) / 4 * 4;
    size_t at = 54 + size_t{h - 1 - y} * row + 3 * x;
    return at + 3 <= bmp.size() ? bmp[at + 2] << 16 | bmp[at + 1] << 8 | bmp[at] : 0;
}
