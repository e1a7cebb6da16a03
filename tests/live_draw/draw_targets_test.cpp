// A draw's targets and texture sources: colour target counts, sampler keys and their cache, and
// on the GPU back end the per-unit choice (a surface of the texture's size first, else the newest;
// the self-sample copy; a depth snapshot; the texture cache; white) and the transitions.
#include <gtest/gtest.h>

#include "display/renderer/guest_formats.h"
#include "fetch_helpers.h"
#include "frame_helpers.h"
#include "live_draw/depth_tracking.h"
#include "live_draw/draw_targets.h"
#include "live_draw/stage_blur.h"
#include "live_draw/surfaces.h"
#include "live_draw/texture_cache.h"
#include "texture_units.h"
#include "unit_draws.h"

namespace {

TEST(LdTargets, ColorTargetCounts) {
    struct Case {
        uint32_t value, want;
    } cases[] = {{0x13, 2}, {0x17, 3}, {0x1F, 4}, {0x01, 1}, {0x00, 1}, {0x03, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(ld_color_target_count(c.value), c.want) << c.value;
}

TEST(LdTargets, SamplerDescriptions) {
    struct Case {
        const char* name;
        uint32_t address, filter, control0;
        uint32_t filter_bits, u, v, w;
        float min_lod, max_lod;
    } cases[] = {
        {"linear min and mag, wrap, mirror, clamp", 0x030201, 2u << 16 | 2u << 24, 0, 0x14, 1, 2, 3, 0, 0},
        {"mip linear, border, mirror once, 5 clamps", 0x050604, 6u << 16, 0x80000000u | 3u << 19 | 512u << 7,
         0x11, 4, 5, 3, 3.0f / 256, 2.0f},
        {"max LOD only above filter 2", 0, 1u << 16, 256u << 7, 0, 3, 3, 3, 0, 0},
        {"max LOD never below min", 0, 3u << 16, 512u << 19 | 256u << 7, 0, 3, 3, 3, 2.0f, 2.0f},
    };
    for (const Case& c : cases) {
        RsxTextureInfo t{};
        t.address = c.address, t.filter = c.filter, t.control0 = c.control0;
        LdSamplerDesc d = ld_sampler_desc(t);
        EXPECT_EQ(d.filter, c.filter_bits) << c.name;
        EXPECT_EQ(d.address[0], c.u) << c.name;
        EXPECT_EQ(d.address[1], c.v) << c.name;
        EXPECT_EQ(d.address[2], c.w) << c.name;
        EXPECT_FLOAT_EQ(d.min_lod, c.min_lod) << c.name;
        EXPECT_FLOAT_EQ(d.max_lod, c.max_lod) << c.name;
    }
}

// 128 keys get places 1..128 in creation order; the 129th key binds the default sampler. Runs in a
// process of its own: the sampler cache fills once.
TEST(LdTargets, The129thSamplerKeyBindsTheDefault) {
    RUN_ISOLATED((Env{}), [] {
        RsxTextureInfo t{};
        for (uint32_t k = 0; k < LD_SAMPLER_KEYS; k++) {
            t.address = k;
            ISO_CHECK(ld_sampler_slot(ld_sampler_key(t), ld_sampler_desc(t)) == k + 1);
        }
        t.address = 0;
        ISO_CHECK(ld_sampler_slot(ld_sampler_key(t), ld_sampler_desc(t)) == 1);
        t.address = LD_SAMPLER_KEYS;
        ISO_CHECK(ld_sampler_slot(ld_sampler_key(t), ld_sampler_desc(t)) == 0);
        ISO_CHECK(ld_sampler_made(1) && !ld_sampler_made(0) && !ld_sampler_made(129));
        return true;
    });
}

const LdDepthSnapshotOps kSnapshots = {
    [](LiveDrawContext*) { return 0; },
    [](LiveDrawContext* c, uint32_t w, uint32_t h) {
        return gpu_texture_create(c->device, GPU_FORMAT_R32F, w, h, GPU_USAGE_SAMPLED, GPU_STATE_PS_RESOURCE);
    },
    [](LiveDrawContext*, uint32_t, const LiveZetaEntry&, uint32_t, uint32_t) { return true; },
};

// The renderer over guest bytes of 0x7F, its depth snapshots counted rather than taken.
bool up_with_counting_snapshots() {
    guest().bytes.assign(0x200000, 0x7F);
    if (ld_init(0, 1280, 720, FetchMemory::resolve_ld, &guest()) != 0) return false;
    ld_depth_snapshot_set_ops(&kSnapshots);
    ld_zeta_reset_for_test(true);
    return depth_snapshot_init(&ld_ctx) == 0;
}

TEST(LdTargets, UnitsTakeTheirSources) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(up_with_counting_snapshots());
        // Two surfaces at 0x400000: 256 x 256 and 512 x 512, the larger one newer.
        int32_t small = ld_surface_get(&ld_ctx, 0, 0x400000, 256, 256, GPU_FORMAT_RGBA8);
        int32_t large = ld_surface_get(&ld_ctx, 0, 0x400000, 512, 512, GPU_FORMAT_RGBA8);
        ISO_CHECK(small >= 0 && large >= 0 && small != large);
        ld_surface_note_content(&ld_ctx, large, LD_CONTENT_CLEARED);
        // A tracked zeta buffer at 0x800000 with a depth write.
        uint32_t z = zeta_track_live(&ld_ctx, 0, 0x800000, 1280, 720, 1.0f);
        zeta_note_depth_write(z);
        LdDrawTargets targets;
        ISO_CHECK(draw_into(0x100000, &targets));
        set_unit(0, 0x400000, 0x85, 256, 256);  // the surface of its size
        set_unit(1, 0x400000, 0x85, 128, 128);  // no size matches: the newest
        set_unit(2, 0x100000, 0x85, 1280, 720); // the target itself: its copy
        set_unit(3, 0x800000, 0x90, 1280, 720); // depth: the snapshot
        set_unit(4, 0x10000, 0xA5, 4, 4);       // guest memory: the texture cache
        set_unit(5, 0x300000, 0xA5, 4, 4);      // unmapped: white
        set_unit(6, 0x10000, 0xA5, 4, 4);       // outside the binding mask
        LdUnitBindings b;
        RsxTextureUnits units;
        rsx_state_textures(&ld_rsx_state, &units);
        ld_bind_texture_units(&ld_ctx, &ld_rsx_state, units, targets, 0x3F, &b);
        ISO_CHECK(b.srv[0] == LD_VIEW_SURFACE + static_cast<uint32_t>(small));
        ISO_CHECK(b.srv[1] == LD_VIEW_SURFACE + static_cast<uint32_t>(large));
        ISO_CHECK(b.srv[2] == LD_VIEW_SELF_SAMPLE + static_cast<uint32_t>(targets.color) &&
                  ld_stage_blur_stats().snapshots == 1);
        ISO_CHECK(b.srv[3] == LD_VIEW_SNAPSHOT + (z - 1) && b.depth_count == 1);
        ISO_CHECK(b.srv[4] == LD_TEX_VIEW_BASE);
        ISO_CHECK(b.srv[5] == 0 && b.srv[6] == 0);
        ISO_CHECK(b.given_mask == 0x3F && b.sampled_count == 2);
        ISO_CHECK(ld_source_stats().enabled_not_sampled == 1 && ld_source_stats().white_binds == 1);
        // The sampled surfaces go to the shader-resource state for the draw and back after it.
        ld_transition_sampled(&ld_ctx, b, true);
        ISO_CHECK(ld_ctx.surfaces[small].state == GPU_STATE_PS_RESOURCE);
        ld_transition_sampled(&ld_ctx, b, false);
        ISO_CHECK(ld_ctx.surfaces[large].state == GPU_STATE_RENDER_TARGET);
        return true;
    });
}

// A zeta buffer read with depth compare says so once a record; a plain depth read says nothing.
TEST(LdTargets, ZetaSampledWithDepthCompareIsToldOnce) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(up_with_counting_snapshots());
        uint32_t z = zeta_track_live(&ld_ctx, 0, 0x800000, 1280, 720, 1.0f);
        LdDrawTargets targets;
        ISO_CHECK(draw_into(0x100000, &targets));
        set_unit(0, 0x800000, 0x90, 640, 360);
        const std::string line = "[shadow] zeta #" + std::to_string(z - 1) +
                                 " 0:0x800000 sampled with depth compare (texture 640x360, zeta 1280x720, "
                                 "render target " + std::to_string(targets.color) + ")\n";
        struct Step {
            uint32_t address; // depth comparison in bits 28-31
            int lines;
        } steps[] = {{0, 0}, {3u << 28, 1}, {3u << 28, 0}, {6u << 28, 0}};
        for (const Step& step : steps) {
            ld_feed_method(kTextureOffset + 8, step.address);
            zeta_note_depth_write(z);
            LdUnitBindings b;
            RsxTextureUnits units;
            rsx_state_textures(&ld_rsx_state, &units);
            testing::internal::CaptureStderr();
            ld_bind_texture_units(&ld_ctx, &ld_rsx_state, units, targets, 1, &b);
            std::string err = testing::internal::GetCapturedStderr();
            ISO_CHECK(b.srv[0] == LD_VIEW_SNAPSHOT + (z - 1));
            ISO_CHECK(count_lines_with(err, "[shadow] zeta") == step.lines);
            ISO_CHECK(!step.lines || has(err, line));
        }
        return true;
    });
}

TEST(LdTargets, FurtherColourTargetsEndAtColourA) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ld_feed_method(RSX_SURFACE_COLOR_B, 0x200000);
        ld_feed_method(RSX_SURFACE_COLOR_C, 0x100000); // colour A's address
        ld_feed_method(RSX_SURFACE_COLOR_D, 0x300000);
        LdDrawTargets t;
        ISO_CHECK(draw_into(0x100000, &t, 0x1F));
        ISO_CHECK(t.color_count == 2 && t.colors[1] != t.color);
        ISO_CHECK(draw_into(0x100000, &t, 0x17) && t.color_count == 2);
        ld_feed_method(RSX_SURFACE_COLOR_C, 0x400000);
        ISO_CHECK(draw_into(0x100000, &t, 0x1F) && t.color_count == 4);
        return true;
    });
}

} // namespace
