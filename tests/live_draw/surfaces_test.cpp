// Live surfaces: the host scale each guest surface takes, the host rectangles of copies, and the
// surface table's limits and re-sizing on the host's GPU back end.
#include <memory>

#include "frame_helpers.h"
#include "live_draw/copies.h"
#include "live_draw/surfaces.h"

namespace {

// A value that is set and not empty decides alone, even against the power-saving flag: "0" gives
// false with the flag on, "1" gives true with it off. An unset or empty value leaves the choice to
// the flag.
TEST(LdSurfaces, SmallTargetsNative) {
    struct Case {
        const char* value;
        bool power_saving, native;
    };
    for (const Case& c : {Case{"1", false, true}, Case{"yes", false, true}, Case{"0", true, false},
                          Case{"0x", true, false}, Case{nullptr, true, true}, Case{nullptr, false, false},
                          Case{"", true, true}, Case{"", false, false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(ld_small_targets_native(c.value, c.power_saving), c.native);
    }
}

TEST(LdSurfaces, HostSizes) {
    struct Case {
        uint32_t guest;
        float scale;
        uint32_t host;
    };
    // The product is rounded to nearest with halves upwards: 3 at 1.5 is 4.5 and gives 5. A
    // non-zero side never vanishes, so 1 at 0.3 gives 1 and not 0, while a side of 0 stays 0.
    for (const Case& c :
         {Case{1280, 2, 2560}, Case{720, 2, 1440}, Case{1280, 0.5f, 640}, Case{720, 0.75f, 540},
          Case{1, 0.3f, 1}, Case{0, 2, 0}, Case{333, 1, 333}, Case{3, 1.5f, 5}}) {
        SCOPED_TRACE(c.guest);
        EXPECT_EQ(ld_surface_host_size(c.guest, c.scale), c.host);
    }
}

// Scales below 1 keep targets smaller than the display, and display buffers, at native size;
// these cases do not reach the small-targets switch.
TEST(LdSurfaces, ScaleRules) {
    // No renderer is started here; the scale rule needs just the guest size, the display buffers
    // and the scale, which the case fills in by hand.
    auto c = std::make_unique<LiveDrawContext>();
    c->guest_w = 1280, c->guest_h = 720;
    c->display_buffers[1] = {0, 0x200000, kPitch, 1280, 720, 1, 0};
    struct Case {
        const char* name;
        float scale;
        uint32_t in_main, offset, w, h;
        float want;
    };
    // One side below the display's is enough to count as small: 1280x360 stays native at 0.5. A
    // display buffer is recognised by memory, offset and size together, so the same offset in main
    // memory, or at 1920x1080, is scaled like any other target.
    for (const Case& k : {
             Case{"full size at 2", 2, 0, 0x400000, 1280, 720, 2},
             Case{"native", 1, 0, 0x400000, 256, 256, 1},
             Case{"full size at 0.5", 0.5f, 0, 0x400000, 1280, 720, 0.5f},
             Case{"small at 0.5", 0.5f, 0, 0x400000, 256, 256, 1},
             Case{"narrow at 0.5", 0.5f, 0, 0x400000, 1280, 360, 1},
             Case{"a display buffer at 0.5", 0.5f, 0, 0x200000, 1280, 720, 1},
             Case{"a display buffer's place in main memory", 0.5f, 1, 0x200000, 1280, 720, 0.5f},
             Case{"a display buffer's place at another size", 0.5f, 0, 0x200000, 1920, 1080, 0.5f},
         }) {
        SCOPED_TRACE(k.name);
        c->scale = k.scale;
        // Exact comparison holds because 0.5, 1 and 2 have exact float forms and the rule returns
        // one of them without arithmetic error.
        EXPECT_EQ(ld_surface_scale(c.get(), k.in_main, k.offset, k.w, k.h), k.want);
    }
}

TEST(LdSurfaces, SmallTargetsAtScale2) {
    struct Case {
        const char* value;
        uint32_t host;
    };
    // At scale 2 the small target is where the switch shows: "1" keeps 256x256, "0" doubles it to
    // 512x512. The full-size target becomes 2560x1440 under both values.
    for (const Case& k : {Case{"1", 256}, Case{"0", 512}}) {
        SCOPED_TRACE(k.value);
        RUN_ISOLATED((with({{"PS3_INTERNAL_RES", "2"}, {"RSX_SMALL_TARGETS_NATIVE", k.value}})), [&] {
            ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
            int32_t big = ld_surface_get(&ld_ctx, 0, 0, 1280, 720, GPU_FORMAT_RGBA8);
            int32_t small = ld_surface_get(&ld_ctx, 0, 0x400000, 256, 256, GPU_FORMAT_RGBA8);
            // The indices are tested before they are used as subscripts, since a refused surface
            // comes back as -1.
            ISO_CHECK(big >= 0 && small >= 0);
            ISO_CHECK(ld_ctx.surfaces[big].host_w == 2560 && ld_ctx.surfaces[big].host_h == 1440);
            ISO_CHECK(ld_ctx.surfaces[small].host_w == k.host && ld_ctx.surfaces[small].host_h == k.host);
            return true;
        });
    }
}

TEST(LdSurfaces, HostRectangles) {
    struct Case {
        const char* name;
        uint32_t x, y, w, h;
        float scale;
        uint32_t host_w, host_h;
        bool ok;
        LdHostRect want;
    };
    // The far edge is scaled as a sum, not as a start plus a scaled size. In the rounded case x
    // runs from 3 to 10, so at 0.5 the edges are 1.5, rounded to 2, and 5; scaling the width 7 by
    // itself would give 4 and end at 6. Rectangles that share an edge therefore still meet after
    // scaling.
    for (const Case& k : {
             Case{"scale 1", 10, 20, 8, 4, 1, 64, 64, true, {10, 20, 18, 24}},
             Case{"scale 2", 10, 20, 8, 4, 2, 128, 128, true, {20, 40, 36, 48}},
             Case{"scale 0.5, rounded", 3, 5, 7, 9, 0.5f, 32, 32, true, {2, 3, 5, 7}},
             Case{"a 0 from a non-zero edge is 1", 0, 0, 1, 1, 0.25f, 32, 32, true, {0, 0, 1, 1}},
             Case{"cut to the host size", 40, 40, 100, 100, 1, 64, 48, true, {40, 40, 64, 48}},
             Case{"empty", 10, 10, 0, 5, 1, 64, 64, false, {}},
             Case{"outside the host", 70, 0, 4, 4, 1, 64, 64, false, {}},
         }) {
        SCOPED_TRACE(k.name);
        LdHostRect r{};
        EXPECT_EQ(ld_host_rect(k.x, k.y, k.w, k.h, k.scale, k.host_w, k.host_h, &r), k.ok);
        // A refused rectangle has no expected edges, so the result is compared just for the
        // accepted cases.
        if (k.ok) {
            EXPECT_EQ(r.x0, k.want.x0);
            EXPECT_EQ(r.y0, k.want.y0);
            EXPECT_EQ(r.x1, k.want.x1);
            EXPECT_EQ(r.y1, k.want.y1);
        }
    }
}

// The dots around 64 in the expected line stand for any character, which spares escaping the
// brackets for differing regular expression dialects.
TEST(LdSurfaces, TableLimits) {
    RUN_ISOLATED_MATCHING(
        (with({})),
        // One line, in words every death-test regular expression reads alike.
        "surface table full .64.; dropping 0:0x4000000 16x16", [] {
            ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
            // An oversized side is refused before a slot is taken: the next successful request
            // still gets index 0.
            ISO_CHECK(ld_surface_get(&ld_ctx, 0, 0x100, 8193, 16, GPU_FORMAT_RGBA8) == -1);
            ISO_CHECK(ld_surface_get(&ld_ctx, 0, 0x100, 16, 8193, GPU_FORMAT_RGBA8) == -1);
            // Width and height 0 are the display's.
            int32_t display = ld_surface_get(&ld_ctx, 0, 0x100, 0, 0, GPU_FORMAT_RGBA8);
            ISO_CHECK(display == 0 && ld_ctx.surfaces[0].width == 1280 && ld_ctx.surfaces[0].height == 720);
            // The same place at another size or format is another surface.
            ISO_CHECK(ld_surface_get(&ld_ctx, 0, 0x100, 640, 360, GPU_FORMAT_RGBA8) == 1);
            // Format is part of a surface's identity, so the same place and size in another format
            // takes slot 2, and asking again for the first format below still finds slot 0.
            ISO_CHECK(ld_surface_get(&ld_ctx, 0, 0x100, 1280, 720, GPU_FORMAT_RGBA16F) == 2);
            ISO_CHECK(ld_surface_get(&ld_ctx, 0, 0x100, 1280, 720, GPU_FORMAT_RGBA8) == 0);
            // Slots 0 to 2 are taken above, so starting at 3 makes each new offset land at the
            // index equal to i. The offsets are 0x10000 apart and stay clear of 0x4000000, which
            // is kept for the request that finds the table full.
            for (uint32_t i = 3; i < LD_MAX_SURFACES; i++)
                ISO_CHECK(ld_surface_get(&ld_ctx, 0, 0x10000 * i, 16, 16, GPU_FORMAT_RGBA8) ==
                          static_cast<int32_t>(i));
            // Nothing is evicted to make room: the request fails, writes the line matched above
            // and leaves the count as it was.
            ISO_CHECK(ld_surface_get(&ld_ctx, 0, 0x4000000, 16, 16, GPU_FORMAT_RGBA8) == -1);
            ISO_CHECK(ld_ctx.surface_count == LD_MAX_SURFACES);
            // A known surface is still found with the table full.
            ISO_CHECK(ld_surface_get(&ld_ctx, 0, 0x30000, 16, 16, GPU_FORMAT_RGBA8) == 3);
            return true;
        });
}

TEST(LdSurfaces, ADisplayBufferMakesItsSurfaceNativeAgain) {
    RUN_ISOLATED_MATCHING(
        (with({{"PS3_INTERNAL_RES", "0.5"}})), "surface 0:0x200000 1280x720 re-sized x0.5 -> x1", [] {
            ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
            // No display buffer is declared yet, so this full-size target takes the scale of 0.5
            // and is created at 640x360.
            int32_t i = ld_surface_get(&ld_ctx, 0, 0x200000, 1280, 720, GPU_FORMAT_RGBA8);
            ISO_CHECK(i >= 0 && ld_ctx.surfaces[i].host_w == 640 && ld_ctx.surfaces[i].host_h == 360);
            // Kept from before the change, because the surface is re-sized in its own slot and the
            // index alone would not tell a holder that the texture behind it is another one.
            uint32_t serial = ld_ctx.surfaces[i].serial;
            ld_set_display_buffer(1, 0, 0x200000, kPitch, 1280, 720);
            ISO_CHECK(ld_surface_get(&ld_ctx, 0, 0x200000, 1280, 720, GPU_FORMAT_RGBA8) == i);
            ISO_CHECK(ld_ctx.surfaces[i].host_w == 1280 && ld_ctx.surfaces[i].host_h == 720);
            // The larger serial marks the new texture, and the content kind goes back to created
            // because the picture drawn at the old size is not counted as content of the new one.
            ISO_CHECK(ld_ctx.surfaces[i].serial > serial &&
                      ld_ctx.surfaces[i].content_kind == LD_CONTENT_CREATED);
            // Still one surface: the slot was re-used, not joined by a second entry for the same
            // place.
            ISO_CHECK(ld_ctx.surface_count == 1);
            return true;
        });
}

} // namespace
