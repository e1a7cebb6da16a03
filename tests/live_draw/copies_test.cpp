// The 2D engine's copies between live surfaces, made on the host's GPU back end and read back as
// pictures: 1:1 blits, resolves into a display buffer and the tracking of what a buffer shows.
#include "copy_helpers.h"

namespace {

TEST(LdCopies, OneToOneBlitsOnTheGpu) {
    struct Case {
        const char* name;
        Env env;
    };
    // The picture must be the same at native and double scale, without overlap and with one frame
    // in flight; surface_holds scales the guest points to host pixels.
    for (const Case& c : {Case{"native", {}}, Case{"scale 2", {{"PS3_INTERNAL_RES", "2"}}},
                          Case{"overlap 0", {{"RSX_XLAT_OVERLAP", "0"}}},
                          Case{"one frame in flight", {{"RSX_FRAMES_IN_FLIGHT", "1"}}}}) {
        SCOPED_TRACE(c.name);
        // The logged destination is the box corner: 0x400000 + 160 * 5120 + 4 * 100 = 0x4C8190.
        // Moving the box means changing the pattern too.
        RUN_ISOLATED_MATCHING((with(c.env)), "0:0x800000 -> 0:0x4C8190 64x32: copied on the GPU", [] {
            ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
            ISO_CHECK(red_with_blue_box(100, 160, 64, 32));
            int32_t s = ld_surface_find(&ld_ctx, 0, kSource);
            // The blit must replace the content kind that the clear left on the surface.
            ISO_CHECK(ld_ctx.surfaces[s].content_kind == LD_CONTENT_COPIED);
            // The box spans 100 to 163 across and 160 to 191 down. The points take two opposite
            // corners inside it and pixels just beyond its left, right and lower edges.
            return surface_holds(s, {{100, 160, rgb(kBlue)},
                                     {163, 191, rgb(kBlue)},
                                     {99, 160, rgb(kRed)},
                                     {164, 170, rgb(kRed)},
                                     {120, 192, rgb(kRed)},
                                     {0, 0, rgb(kRed)}});
        });
    }
}

TEST(LdCopies, OneToOneBlitResults) {
    RUN_ISOLATED((with({})), [] {
        // Not up: nothing copied.
        ISO_CHECK(ld_blit_from_live_surface(&ld_ctx, 0, kPatch, kPitch, 0, kSource, kPitch, 8, 8) ==
                  LD_BLIT_NOT_COPIED);
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        clear_surface(kPatch, kBlue);
        clear_surface(kSource, kRed);
        // The last argument gives this surface another format than the two above, which the case
        // of differing formats relies on.
        clear_surface(kOther, kRed, 1280, 720, 11);
        struct Case {
            const char* name;
            uint32_t src, src_pitch, dst, dst_pitch, w, h;
            int32_t result;
        };
        // The cases share one context and run in order; the one that succeeds comes last, so the
        // surface it makes cannot affect the others. Pitches count as 4 bytes a pixel: 40000 is
        // 10000 pixels, above 8192; 16 is 4 pixels, too narrow for 8; 32 is 8 and just fits. A
        // source at x 1276 would end at 1284, past the 1280 width.
        for (const Case& c : {
                 Case{"no width", kPatch, kPitch, kSource, kPitch, 0, 8, LD_BLIT_NOT_COPIED},
                 Case{"no source pitch", kPatch, 0, kSource, kPitch, 8, 8, LD_BLIT_NOT_COPIED},
                 Case{"no destination pitch", kPatch, kPitch, kSource, 0, 8, 8, LD_BLIT_NOT_COPIED},
                 Case{"the source is no live surface", 0x100000, kPitch, kSource, kPitch, 8, 8,
                      LD_BLIT_NO_SOURCE},
                 Case{"the rectangle leaves the source", at(kPatch, 1276, 0), kPitch, kSource, kPitch, 8, 8,
                      LD_BLIT_NO_SOURCE},
                 Case{"within one surface", kPatch, kPitch, at(kPatch, 100, 100), kPitch, 8, 8,
                      LD_BLIT_SAME_SURFACE},
                 Case{"formats differ", kPatch, kPitch, kOther, kPitch, 8, 8, LD_BLIT_FORMATS_DIFFER},
                 Case{"a destination above 8192", kPatch, kPitch, 0x2000000, 40000, 8, 8,
                      LD_BLIT_NO_DESTINATION},
                 Case{"a destination narrower than the rectangle", kPatch, kPitch, 0x2000000, 16, 8, 8,
                      LD_BLIT_DESTINATION_SMALL},
                 Case{"a new destination", kPatch, kPitch, 0x3000000, 32, 8, 8, LD_BLIT_COPIED},
             }) {
            // The first wrong result ends the run and prints its case name, since the cases have
            // no trace of their own.
            if (ld_blit_from_live_surface(&ld_ctx, 0, c.src, c.src_pitch, 0, c.dst, c.dst_pitch, c.w, c.h) !=
                c.result) {
                std::fprintf(stderr, "%s: not %d\n", c.name, c.result);
                return false;
            }
        }
        return true;
    });
}

// No surface exists at kSource beforehand, so the blit has to create it. It takes over the
// source's half-float format, and its size is 64x16, the rectangle's.
TEST(LdCopies, AHalfFloatBlitMakesItsDestinationInTheSourceFormat) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        clear_surface(kOther, kBlue, 1280, 720, 11);
        ISO_CHECK(ld_blit_from_live_surface(&ld_ctx, 0, kOther, kPitch, 0, kSource, 256, 64, 16) ==
                  LD_BLIT_COPIED);
        int32_t d = ld_surface_find(&ld_ctx, 0, kSource);
        ISO_CHECK(d >= 0 && ld_ctx.surfaces[d].format == GPU_FORMAT_RGBA16F);
        ISO_CHECK(ld_ctx.surfaces[d].width == 64 && ld_ctx.surfaces[d].height == 16);
        // Blue 1.0 tone-mapped.
        return surface_holds(d, {{0, 0, 0x000080}, {63, 15, 0x000080}});
    });
}

TEST(LdCopies, ResolvesIntoADisplayBuffer) {
    RUN_ISOLATED_MATCHING((with({})), "0:0x428100 -> display buffer 0, 100x50", [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
        clear_surface(0, kSky);
        ISO_CHECK(red_with_blue_box(32, 16, 8, 8));
        // Steps of 2 from (64, 32) copy from source position (32, 16).
        uint32_t from = at(kSource, 64, 32);
        // The steps scale only the source position, not the picture: the 8x8 box arrives as 8x8 at
        // (10, 20).
        ISO_CHECK(ld_blit_resolve_to_display(&ld_ctx, 0, from, kPitch, kStep2, kStep2, 0, at(0, 10, 20),
                                             kPitch, 0, 0, 100, 50) == 1);
        int32_t d = ld_scanout_surface(&ld_ctx, 0);
        // The copy covers x 10 to 109 and y 20 to 69. Points just outside must keep the sky
        // colour, which shows that the rectangle is not widened.
        ISO_CHECK(surface_holds(d, {{10, 20, rgb(kBlue)},
                                    {17, 27, rgb(kBlue)},
                                    {18, 20, rgb(kRed)},
                                    {109, 69, rgb(kRed)},
                                    {110, 20, rgb(kSky)},
                                    {9, 20, rgb(kSky)},
                                    {10, 70, rgb(kSky)}}));
        // Steps that differ or are below 1, or no display buffer there: not copied.
        ISO_CHECK(ld_blit_resolve_to_display(&ld_ctx, 0, from, kPitch, kStep2, kStep1, 0, 0, kPitch, 0, 0, 8,
                                             8) == 0);
        ISO_CHECK(ld_blit_resolve_to_display(&ld_ctx, 0, from, kPitch, kStep1 / 2, kStep1 / 2, 0, 0, kPitch,
                                             0, 0, 8, 8) == 0);
        // kOther was never registered as a display buffer.
        ISO_CHECK(ld_blit_resolve_to_display(&ld_ctx, 0, from, kPitch, kStep1, kStep1, 0, kOther, kPitch, 0,
                                             0, 8, 8) == 0);
        // The address matches buffer 0, but the argument before it is 1 instead of 0, which also
        // finds no display buffer.
        ISO_CHECK(ld_blit_resolve_to_display(&ld_ctx, 0, from, kPitch, kStep1, kStep1, 1, 0, kPitch, 0, 0, 8,
                                             8) == 0);
        return true;
    });
}

TEST(LdCopies, ADisplayBufferTracksTheSurfaceItShows) {
    // The dots around the address match any one character, so the brackets in the log need no
    // escaping.
    RUN_ISOLATED_MATCHING((with({})), "display buffer 2 resolves from surface 1 .0x400000.", [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ld_set_display_buffer(2, 0, 0, kPitch, 1280, 720);
        clear_surface(0, kSky);
        clear_surface(kSource, kRed);
        // 0x1000 lies inside the buffer but is not its start, so the buffer must not begin to
        // track the source.
        ld_display_buffer_track_surface(&ld_ctx, 0, kSource, 0, 0x1000);
        ISO_CHECK(ld_ctx.display_buffers[2].resolve_source == 0);
        ld_display_buffer_track_surface(&ld_ctx, 0, kSource, 0, 0);
        // The field holds the surface index plus one, which leaves 0 for no source: surface 1 in
        // the log is 2 here.
        ISO_CHECK(ld_ctx.display_buffers[2].resolve_source == 2);
        return true;
    });
}

} // namespace
