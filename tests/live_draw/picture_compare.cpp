// Compares the live-draw renderer's picture (a binary PPM at `scale` times the guest size) with the
// default renderer's (a 24-bit BMP at the guest size): every given point ("x,y,RRGGBB" in guest
// pixels, or "x,y,RRGGBB,T" for within T per channel, as in a gradient) must hold its colour in the
// first, and every pixel must lie within `tolerance` per channel of the second's pixel it covers.
// Exit 0 when both hold. A reference of "-" checks the points alone (a picture no default renderer
// draws).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/live_draw/picture_files.h"

using namespace picture_files;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: picture_compare live.ppm reference.bmp scale tolerance [x,y,RRGGBB[,T] ...]\n");
        return 2;
    }
    Picture live, ref;
    uint32_t scale = static_cast<uint32_t>(std::atoi(argv[3]));
    const bool points_only = std::string_view(argv[2]) == "-";
    if (!read_ppm(argv[1], &live) || (!points_only && !read_bmp(argv[2], &ref))) {
        std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    if (points_only && scale) ref.w = live.w / scale, ref.h = live.h / scale;
    int tolerance = std::atoi(argv[4]);
    if (!scale || live.w != ref.w * scale || live.h != ref.h * scale) {
        std::fprintf(stderr, "live %ux%u is not %u x reference %ux%u\n", live.w, live.h, scale, ref.w, ref.h);
        return 1;
    }
    int failed = 0;
    for (int i = 5; i < argc; i++) {
        uint32_t x = 0, y = 0, want = 0;
        int within = 0;
        if (std::sscanf(argv[i], "%u,%u,%x,%d", &x, &y, &want, &within) < 3 || x >= ref.w || y >= ref.h)
            return 2;
        const uint8_t* p = live.at(x * scale, y * scale);
        uint32_t got = static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
        bool near = true;
        for (int c = 0; c < 3; c++)
            near &= std::abs(p[c] - static_cast<int>((want >> (16 - 8 * c)) & 0xFF)) <= within;
        if (!near) {
            std::printf("(%u, %u) is %06X, expected %06X within %d\n", x * scale, y * scale, got, want,
                        within);
            failed++;
        }
    }
    if (points_only) return failed ? 1 : 0;
    uint64_t off = 0;
    int worst = 0;
    for (uint32_t y = 0; y < live.h; y++)
        for (uint32_t x = 0; x < live.w; x++) {
            const uint8_t *a = live.at(x, y), *b = ref.at(x / scale, y / scale);
            for (int c = 0; c < 3; c++) {
                int d = std::abs(a[c] - b[c]);
                if (d > worst) worst = d;
                if (d > tolerance) off++;
            }
        }
    std::printf("%llu channel(s) beyond %d, largest difference %d\n", static_cast<unsigned long long>(off),
                tolerance, worst);
    return failed || off ? 1 : 0;
}
