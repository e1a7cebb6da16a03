// The Vulkan validation layer watches live-draw bring-up and ten frames (a clear fed as RSX
// methods, the present pass with a scaled picture, the overlay, the present), ten frames of 2D
// copies between live surfaces of one and of two host scales, ten frames that each take a depth
// snapshot, and ten of the stand-in's post frame natively and at twice the size; any message fails.
#include <cstdio>

#include "display/ticker.h"
#include "frame_helpers.h"
#include "live_draw/copies.h"
#include "live_draw/depth_tracking.h"
#include "live_draw/draw_translate.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_state.h"
#include "title/game/gcm_post_scene.h"

namespace {

constexpr int kFrames = 10;

void print_message(void*, const char* line) {
    std::fprintf(stderr, "[validation] %s\n", line);
}

// Brought up with the layer on, display buffer 0 defined.
bool up_with_the_layer() {
    ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
    ISO_CHECK(ld_ctx.debug_on);
    ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
    return true;
}

// The frames flipped were all shown and finished, and the layer said nothing.
bool frames_were_quiet() {
    ld_wait_render_idle(ld_ring_write_position());
    ISO_CHECK(gpu_fence_wait(ld_ctx.fence, ld_ctx.fence_value, 60000) == GPU_WAIT_DONE);
    ISO_CHECK(ld_frame_number() == kFrames);
    ISO_CHECK(gpu_device_messages(ld_ctx.device, print_message, nullptr) == 0);
    return true;
}

TEST(LdValidation, BringUpAndTenFramesAreQuiet) {
    RUN_ISOLATED((with({{"RSX_D3D_DEBUG", "1"}, {"RSX_TEST_CLIENT_SIZE", "1920x1200"}})), [] {
        ISO_CHECK(up_with_the_layer());
        for (int i = 0; i < kFrames; i++) {
            clear_surface(0, 0xFF000000u | (0x10101u * static_cast<uint32_t>(i * 20)));
            ld_flip(0);
        }
        return frames_were_quiet();
    });
}

TEST(LdValidation, CopiesBetweenLiveSurfacesAreQuiet) {
    // Below scale 1 the display buffer stays native, the other full-size targets are halved.
    RUN_ISOLATED((with({{"RSX_D3D_DEBUG", "1"}, {"PS3_INTERNAL_RES", "0.5"}})), [] {
        constexpr uint32_t kSource = 0x400000, kPatch = 0x800000, kStep1 = 0x100000;
        ISO_CHECK(up_with_the_layer());
        for (int i = 0; i < kFrames; i++) {
            clear_surface(kPatch, 0xFF0000FF);
            clear_surface(kSource, 0xFFFF0000);
            ISO_CHECK(ld_blit_from_live_surface(&ld_ctx, 0, kPatch, kPitch, 0, kSource + 64 * kPitch + 256,
                                                kPitch, 64, 64) == LD_BLIT_COPIED);
            ISO_CHECK(ld_blit_resolve_to_display(&ld_ctx, 0, kSource, kPitch, kStep1, kStep1, 0, 0, kPitch, 0,
                                                 0, 1280, 720) == 1);
            ld_flip(0);
        }
        return frames_were_quiet();
    });
}

TEST(LdValidation, DepthSnapshotsAreQuiet) {
    RUN_ISOLATED((with({{"RSX_D3D_DEBUG", "1"}})), [] {
        ISO_CHECK(up_with_the_layer());
        for (int i = 0; i < kFrames; i++) {
            clear_surface(0, 0xFF000000u);
            // From the second frame on the snapshot leaves the shader-resource state for the pass.
            uint32_t n = zeta_track_live(&ld_ctx, 0, 0x800000, 640, 360, 1.0f);
            zeta_note_depth_write(n);
            ISO_CHECK(depth_snapshot_take(&ld_ctx, n) == 1);
            ld_flip(0);
        }
        ISO_CHECK(ld_zeta_stats().snapshots == kFrames);
        return frames_were_quiet();
    });
}

struct LiveDrawFeed {
    void put(uint32_t m, const uint32_t* words, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            ld_feed_method(m + 4 * i, words[i]);
    }
};

// The scene off screen with depth, its copy into the display buffer and the HUD's indexed strip:
// every draw of every frame issued, and the layer quiet.
void post_frames_are_quiet(const char* scale) {
    RUN_ISOLATED((with({{"RSX_D3D_DEBUG", "1"}, {"PS3_INTERNAL_RES", scale}})), [] {
        constexpr uint32_t kOffsetOut = 0x0F000000;       // where the mapping's IO offset is written
        constexpr uint64_t kDraws = title::kGcmQuads + 3; // the scene, the plane, the copy, the HUD
        cellGcmInit(GCM_MIN_COMMAND_SIZE, title::kGcmIoSize, title::kGcmRing);
        cellGcmMapMainMemory(title::kGcmMainMemory, title::kGcmMainSize, kOffsetOut);
        ISO_CHECK(vm_read32(kOffsetOut) == title::kGcmMainOffset);
        title::scene_write_data();
        ISO_CHECK(ld_init(0, 1280, 720, display_guest_pointer, nullptr) == 0);
        ISO_CHECK(ld_ctx.debug_on);
        ld_set_display_buffer(0, 0, title::kGcmDisplayBuffers[0], title::kScenePitch, 1280, 720);
        LiveDrawFeed feed;
        for (int i = 0; i < kFrames; i++) {
            title::scene_commands_into(feed, title::kPostTarget, i == 0, nullptr, title::kGcmClearColor);
            title::post_commands(feed, title::kGcmDisplayBuffers[0]);
            ld_flip(0);
        }
        ISO_CHECK(ld_translate_counters().exec == kDraws * kFrames);
        return frames_were_quiet();
    });
}

TEST(LdValidation, PostFramesAreQuiet) {
    post_frames_are_quiet("1");
}

TEST(LdValidation, PostFramesAtTwiceTheSizeAreQuiet) {
    post_frames_are_quiet("2");
}

} // namespace
