#pragma once
// Patterns for the copy cases: surfaces built by clears and 1:1 blits, read back at guest points.
#include "frame_helpers.h"
#include "live_draw/copies.h"
#include "live_draw/surfaces.h"

inline constexpr uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF;
inline constexpr uint32_t kSource = 0x400000, kPatch = 0x800000, kOther = 0xC00000;
inline constexpr uint32_t kStep1 = 0x100000, kStep2 = 0x200000;

inline uint32_t rgb(uint32_t argb) {
    return argb & 0xFFFFFF;
}

inline uint32_t at(uint32_t base, uint32_t x, uint32_t y) {
    return base + y * kPitch + 4 * x;
}

// A full-size red surface at kSource with a blue w x h box at (x, y), drawn by a 1:1 blit from a
// blue surface: the copy cases build their patterns with it.
inline bool red_with_blue_box(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    clear_surface(kPatch, kBlue);
    clear_surface(kSource, kRed);
    ISO_CHECK(ld_blit_from_live_surface(&ld_ctx, 0, kPatch, kPitch, 0, at(kSource, x, y), kPitch, w, h) ==
              LD_BLIT_COPIED);
    return true;
}

struct Expect {
    uint32_t x, y, rgb;
};
// Surface `i` read back holds these guest pixels (at its host scale).
inline bool surface_holds(int32_t i, std::initializer_list<Expect> points) {
    Picture p;
    ISO_CHECK(surface_picture(i, &p));
    float k = ld_ctx.surfaces[i].scale;
    for (const Expect& e : points) {
        auto x = static_cast<uint32_t>(static_cast<float>(e.x) * k);
        auto y = static_cast<uint32_t>(static_cast<float>(e.y) * k);
        if (p.at(x, y) != e.rgb) {
            std::fprintf(stderr, "surface %d guest %u,%u (host %u,%u) reads %06X, not %06X\n", i, e.x, e.y, x,
                         y, p.at(x, y), e.rgb);
            return false;
        }
    }
    return true;
}
