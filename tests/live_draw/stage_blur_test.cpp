// The guest-view settings: the shortcut mode from RSX_GVIEW_FAST and the adapter, the edge limit
// of a partly drawn surface, and the downsample's constants.
#include <gtest/gtest.h>

#include "live_draw/context.h"
#include "live_draw/stage_blur.h"

namespace {

TEST(LdStageBlur, FastModeChoice) {
    // Unset and out-of-range values such as "3" fall back to the vendor's mode: 2 for 0x1002, 1
    // for the other two. A leading 0, 1 or 2 overrides the vendor, and trailing text is ignored,
    // so "2x" gives 2 on 0x10DE.
    struct Case {
        const char* value;
        uint32_t vendor, mode;
    } cases[] = {
        {nullptr, 0x1002, 2}, {nullptr, 0x10DE, 1}, {"", 0x1002, 2},  {"0", 0x1002, 0},
        {"1", 0x1002, 1},     {"2", 0x8086, 2},     {"3", 0x8086, 1}, {"2x", 0x10DE, 2},
    };
    for (const Case& k : cases)
        EXPECT_EQ(ld_gview_fast_choice(k.value, k.vendor), k.mode)
            << (k.value ? k.value : "unset") << " " << k.vendor;
}

TEST(LdStageBlur, EdgeLimitAndConstants) {
    struct Case {
        const char* name;
        uint32_t drawn_x, drawn_y;
        bool this_frame;
        // Last drawn column in the upper bits, last drawn row in the low 16, both inclusive: 640
        // columns give 639. One short side is enough to set the limit, and 0 means none.
        uint32_t limit;
    } cases[] = {
        {"drawn to column 639", 640, 720, true, LD_EDGE_LIMITED | 639u << 16 | 719u},
        {"drawn to row 99", 1280, 100, true, LD_EDGE_LIMITED | 1279u << 16 | 99u},
        {"drawn whole", 1280, 720, true, 0},
        {"drawn past its sides", 4000, 4000, true, 0},
        {"drawn last frame", 640, 720, false, 0},
        {"nothing drawn", 0, 720, true, 0},
    };
    for (const Case& k : cases) {
        LiveSurface v{};
        v.width = 1280, v.height = 720, v.host_w = 1280, v.host_h = 720;
        if (k.drawn_x) ld_note_drawn_extent(v, k.drawn_x, k.drawn_y);
        // Must follow the note above, so that the extent counts as an earlier frame's and sets no
        // limit.
        if (!k.this_frame) v.drawn_mark--;
        EXPECT_EQ(ld_kernel_edge_limit(v), k.limit) << k.name;
    }
    LiveSurface v{};
    v.width = 640, v.height = 360, v.host_w = 960, v.host_h = 540;
    GuestViewConstants k = ld_gview_constants(v, LD_EDGE_LIMITED | 639u << 16 | 7u, 2);
    EXPECT_FLOAT_EQ(k.ratio_x, 1.5f);
    EXPECT_FLOAT_EQ(k.host_y, 540.0f);
    EXPECT_FLOAT_EQ(k.fast, 2.0f);
    EXPECT_FLOAT_EQ(k.lim_x, 639.0f);
    EXPECT_FLOAT_EQ(k.lim_y, 7.0f);
    // With no limit both edges become 65535, the largest 16-bit value, beyond this surface's last
    // texel.
    k = ld_gview_constants(v, 0, 1);
    EXPECT_FLOAT_EQ(k.lim_x, 65535.0f);
    EXPECT_FLOAT_EQ(k.lim_y, 65535.0f);
}

} // namespace
