#pragma once
// The stand-in's intro movie: what picture k shows, for the tool that encodes it and the tests
// that look at the frames it becomes. Picture k: a background colour stepping with k, a white
// square moving right, and k in six black-or-white blocks on the bottom row, high bit first.
#include <cstdint>

constexpr uint32_t MOVIE_PICTURES = 64, MOVIE_WIDTH = 320, MOVIE_HEIGHT = 176, MOVIE_FPS = 30;
constexpr uint32_t MOVIE_IDR_EVERY = 30;
// A second, smaller stream beside it (small.264: big-endian size, then the AU, for each AU), for
// size changes on one decoder; its height is not a multiple of 16, so its parameter set crops.
constexpr uint32_t MOVIE_SMALL_WIDTH = 160, MOVIE_SMALL_HEIGHT = 100, MOVIE_SMALL_PICTURES = 4;
// And a 720p one of the same form (hd.264), for the decoder's benchmark.
constexpr uint32_t MOVIE_HD_WIDTH = 1280, MOVIE_HD_HEIGHT = 720, MOVIE_HD_PICTURES = 8;
constexpr uint32_t MOVIE_SQUARE = 32, MOVIE_SQUARE_Y = 64, MOVIE_BLOCK = 16, MOVIE_BLOCKS = 6;
constexpr uint32_t MOVIE_BLOCK_Y = MOVIE_HEIGHT - MOVIE_BLOCK;
// Every 16th picture is also checked in the other three formats.
constexpr uint32_t MOVIE_EXTRA_EVERY = 16, MOVIE_EXTRA_FORMATS = 3;

struct MovieRgb {
    uint8_t r, g, b;
};

inline MovieRgb movie_background(uint32_t k) {
    return {static_cast<uint8_t>(32 + 3 * k), 64, static_cast<uint8_t>(224 - 3 * k)};
}
inline uint32_t movie_square_x(uint32_t k) {
    return 16 + 4 * k;
}
// The colour of pixel (x, y) of picture k.
inline MovieRgb movie_pixel(uint32_t k, uint32_t x, uint32_t y) {
    if (y >= MOVIE_BLOCK_Y && x < MOVIE_BLOCK * MOVIE_BLOCKS) {
        const uint32_t bit = MOVIE_BLOCKS - 1 - x / MOVIE_BLOCK;
        const uint8_t v = (k >> bit) & 1 ? 255 : 0;
        return {v, v, v};
    }
    if (x >= movie_square_x(k) && x < movie_square_x(k) + MOVIE_SQUARE && y >= MOVIE_SQUARE_Y &&
        y < MOVIE_SQUARE_Y + MOVIE_SQUARE)
        return {255, 255, 255};
    return movie_background(k);
}

// The sums file beside the movie, big-endian words: "QSUM", pictures, width, height, ATRAC3plus
// frames, LPCM AUs, then each picture's hash as ARGB, then for every 16th picture its RGBA, UYVY
// and I420 hashes. FNV-1a 32 over the converted bytes, alpha 0xFF, BT.601.
constexpr uint32_t MOVIE_SUM_MAGIC = 0x5153554D;
constexpr uint32_t MOVIE_SUM_HEADER_WORDS = 6;
constexpr uint32_t MOVIE_SUM_WORDS =
    MOVIE_SUM_HEADER_WORDS + MOVIE_PICTURES + MOVIE_PICTURES / MOVIE_EXTRA_EVERY * MOVIE_EXTRA_FORMATS;
constexpr uint8_t MOVIE_ALPHA = 0xFF;

inline uint32_t movie_fnv1a(const uint8_t* p, uint64_t n, uint32_t h = 0x811C9DC5u) {
    for (uint64_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x01000193u;
    return h;
}
