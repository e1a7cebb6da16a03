// Checks the overlay over the game's picture: the live-draw renderer's picture (a PPM of the
// surface it shows) and its back buffer after the overlay pass (a PPM of the same frame). At every
// point "x,y,RRGGBBAA" the back buffer must hold the overlay's colour blended over the picture's
// pixel there, within `tolerance` per channel. Exit 0 when every point holds.
#include <cstdio>
#include <cstdlib>

#include "tests/live_draw/picture_files.h"

using namespace picture_files;

namespace {

int blend(uint32_t over, uint32_t alpha, uint8_t under) {
    return static_cast<int>((over * alpha + under * (255u - alpha) + 127u) / 255u);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: overlay_check picture.ppm backbuffer.ppm tolerance [x,y,RRGGBBAA ...]\n");
        return 2;
    }
    Picture picture, back;
    if (!read_ppm(argv[1], &picture) || !read_ppm(argv[2], &back)) {
        std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    if (picture.w != back.w || picture.h != back.h) {
        std::fprintf(stderr, "picture %ux%u, back buffer %ux%u\n", picture.w, picture.h, back.w, back.h);
        return 1;
    }
    int tolerance = std::atoi(argv[3]), failed = 0;
    for (int i = 4; i < argc; i++) {
        uint32_t x = 0, y = 0, want = 0;
        if (std::sscanf(argv[i], "%u,%u,%x", &x, &y, &want) != 3 || x >= back.w || y >= back.h) return 2;
        const uint8_t *under = picture.at(x, y), *got = back.at(x, y);
        int expected[3];
        bool off = false;
        for (int c = 0; c < 3; c++) {
            expected[c] = blend((want >> (24 - 8 * c)) & 0xFF, want & 0xFF, under[c]);
            off = off || std::abs(got[c] - expected[c]) > tolerance;
        }
        std::printf("(%u, %u): picture %02X%02X%02X, overlay %08X: %02X%02X%02X, expected %02X%02X%02X%s\n",
                    x, y, under[0], under[1], under[2], want, got[0], got[1], got[2], expected[0],
                    expected[1], expected[2], off ? " -- wrong" : "");
        failed += off;
    }
    return failed ? 1 : 0;
}
