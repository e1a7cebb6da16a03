/*
 * Loads a whole picture file into memory and turns either format into the same Picture layout, so
 * at() works alike for both. The readers return false on a file that is too short, and read_ppm
 * also on a header it cannot parse. Width and height may already be set by then, so a Picture
 * counts only after true.
 */
#pragma once
// The pictures the picture checks read: the live-draw renderer's binary PPM dumps and the default
// renderer's 24-bit BMPs, as rows of RGB, top first.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace picture_files {

struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb; // rows top first
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[3 * (static_cast<size_t>(y) * w + x)]; }
};

// A file that cannot be opened gives an empty vector, which both readers reject.
inline std::vector<uint8_t> read_all(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline bool read_ppm(const char* path, Picture* p) {
    std::vector<uint8_t> d = read_all(path);
    uint32_t maxval = 0;
    int used = 0;
    std::string head(d.begin(), d.begin() + (d.size() < 64 ? d.size() : 64));
    if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &p->w, &p->h, &maxval, &used) != 3 || maxval != 255)
        return false;
    // One whitespace byte separates the header from the pixels: "P6 1280 720 255" is 15
    // characters, so they start at 16.
    size_t start = static_cast<size_t>(used) + 1, bytes = 3ull * p->w * p->h;
    if (d.size() < start + bytes) return false;
    p->rgb.assign(d.begin() + static_cast<long>(start), d.begin() + static_cast<long>(start + bytes));
    return true;
}

inline uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

inline constexpr size_t kBmpPixels = 54;

inline bool read_bmp(const char* path, Picture* p) {
    std::vector<uint8_t> d = read_all(path);
    if (d.size() < kBmpPixels) return false;
    p->w = le32(d, 18), p->h = le32(d, 22);
    // BMP rows are padded to 4 bytes: 5 pixels take 15 bytes, stored as 16.
    size_t row = (p->w * 3 + 3) / 4 * 4;
    if (d.size() < kBmpPixels + row * p->h) return false;
    p->rgb.resize(3ull * p->w * p->h);
    for (uint32_t y = 0; y < p->h; y++)
        for (uint32_t x = 0; x < p->w; x++) {
            // Rows are stored bottom first and pixels as blue, green, red, so both orders are
            // reversed here.
            const uint8_t* s = &d[kBmpPixels + (p->h - 1 - y) * row + 3 * x];
            uint8_t* o = &p->rgb[3 * (static_cast<size_t>(y) * p->w + x)];
            o[0] = s[2], o[1] = s[1], o[2] = s[0];
        }
    return true;
}

} // namespace picture_files
