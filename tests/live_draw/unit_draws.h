#pragma once
// A colour target of the canvas's size chosen for a draw, as the cases feed it (the units' words
// are in texture_units.h).
#include <cstdint>

#include "display/renderer/guest_formats.h"
#include "frame_helpers.h"
#include "live_draw/draw_targets.h"
#include "texture_units.h"

inline bool draw_into(uint32_t offset, LdDrawTargets* t, uint32_t color_target = 1) {
    ld_feed_method(RSX_SURFACE_FORMAT, kFormatArgb8);
    ld_feed_method(RSX_SURFACE_CLIP_H, 1280u << 16);
    ld_feed_method(RSX_SURFACE_CLIP_V, 720u << 16);
    ld_feed_method(RSX_SURFACE_COLOR_A, offset);
    ld_feed_method(RSX_SURFACE_TARGET, color_target);
    return ld_choose_targets(&ld_ctx, &ld_rsx_state, t);
}
