// Copies between live surfaces of different host scales, drawn through the copy pipeline (which
// samples its source through a view table: built where the present pass's scaled cases are).
#include "copy_helpers.h"

namespace {

// Below scale 1 the display buffer stays native while the game's full-size target is scaled: the
// resolve draws the smaller surface up into it.
TEST(LdCopies, ScaledCopiesBetweenScales) {
    struct Case {
        const char* name;
        Env env;
    };
    for (const Case& c : {Case{"overlap 2", {{"PS3_INTERNAL_RES", "0.5"}}},
                          Case{"overlap 0", {{"PS3_INTERNAL_RES", "0.5"}, {"RSX_XLAT_OVERLAP", "0"}}}}) {
        SCOPED_TRACE(c.name);
        RUN_ISOLATED_MATCHING(
            (with(c.env)), "\\[res\\] scaled copy surface 2 \\(x0.5\\) -> 0 \\(x1\\), guest 1280x720\n", [] {
                ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
                ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
                clear_surface(0, kSky);
                ISO_CHECK(red_with_blue_box(64, 64, 64, 64));
                int32_t s = ld_surface_find(&ld_ctx, 0, kSource);
                int32_t d = ld_scanout_surface(&ld_ctx, 0);
                ISO_CHECK(ld_ctx.surfaces[s].host_w == 640 && ld_ctx.surfaces[d].host_w == 1280);
                ISO_CHECK(ld_blit_resolve_to_display(&ld_ctx, 0, kSource, kPitch, kStep1, kStep1, 0, 0,
                                                     kPitch, 0, 0, 1280, 720) == 1);
                // Linear filtering: the box's edge pixels mix.
                return surface_holds(d, {{65, 65, rgb(kBlue)},
                                         {126, 126, rgb(kBlue)},
                                         {96, 100, rgb(kBlue)},
                                         {62, 62, rgb(kRed)},
                                         {129, 100, rgb(kRed)},
                                         {1279, 719, rgb(kRed)},
                                         {0, 0, rgb(kRed)}});
            });
    }
}

TEST(LdCopies, CopyViewsRunOutAndStartAgain) {
    RUN_ISOLATED((with({{"PS3_INTERNAL_RES", "2"}, {"RSX_SMALL_TARGETS_NATIVE", "1"}})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ISO_CHECK(red_with_blue_box(0, 0, 32, 32));
        // A small target keeps scale 1: copies into it from the doubled surface are drawn.
        int32_t d = ld_surface_get(&ld_ctx, 0, kOther, 64, 64, GPU_FORMAT_RGBA8);
        int32_t s = ld_surface_find(&ld_ctx, 0, kSource);
        ISO_CHECK(d >= 0 && ld_ctx.surfaces[d].scale == 1 && ld_ctx.surfaces[s].scale == 2);
        uint32_t opens = ld_ctx.list_opens;
        for (uint32_t i = 0; i < 2 * LD_COPY_VIEWS + 1; i++)
            ISO_CHECK(ld_scaled_copy(&ld_ctx, s, 16, 16, d, 0, 0, 32, 32) == 1);
        ISO_CHECK(ld_ctx.list_opens >= opens + 2);
        return surface_holds(
            d, {{0, 0, rgb(kBlue)}, {15, 15, rgb(kBlue)}, {16, 16, rgb(kRed)}, {31, 0, rgb(kRed)}});
    });
}

} // namespace
