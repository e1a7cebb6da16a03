#pragma once
// A draw's targets and texture units as the cases feed them: a unit's words in local memory, and
// a colour target of the canvas's size chosen for a draw.
#include <cstdint>

#include "display/renderer/guest_formats.h"
#include "frame_helpers.h"
#include "live_draw/draw_targets.h"
#include "texture_units.h"

inline constexpr uint32_t kControl3 = 0x1840;

inline void set_unit(uint32_t u, uint32_t offset, uint32_t format, uint32_t w, uint32_t h,
                     uint32_t pitch = 0) {
    uint32_t base = kTextureOffset + kUnitStride * u;
    ld_feed_method(base, offset);
    ld_feed_method(base + 4, format << 8 | 2u << 4 | 1); // local memory, 2D
    ld_feed_method(base + 0xC, kEnabled);
    ld_feed_method(base + 0x18, w << 16 | h);
    ld_feed_method(base + 0x10, RSX_TEX_REMAP_IDENTITY); // remap
    ld_feed_method(kControl3 + 4 * u, pitch);
}

inline bool draw_into(uint32_t offset, LdDrawTargets* t, uint32_t color_target = 1) {
    ld_feed_method(RSX_SURFACE_FORMAT, kFormatArgb8);
    ld_feed_method(RSX_SURFACE_CLIP_H, 1280u << 16);
    ld_feed_method(RSX_SURFACE_CLIP_V, 720u << 16);
    ld_feed_method(RSX_SURFACE_COLOR_A, offset);
    ld_feed_method(RSX_SURFACE_TARGET, color_target);
    return ld_choose_targets(&ld_ctx, &ld_rsx_state, t);
}
