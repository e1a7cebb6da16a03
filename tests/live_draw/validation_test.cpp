// The Vulkan validation layer watches live-draw bring-up and ten frames (a clear fed as RSX
// methods, the present pass with a scaled picture, the overlay, the present); any message fails.
#include <cstdio>

#include "frame_helpers.h"

namespace {

constexpr int kFrames = 10;

void print_message(void*, const char* line) {
    std::fprintf(stderr, "[validation] %s\n", line);
}

TEST(LdValidation, BringUpAndTenFramesAreQuiet) {
    RUN_ISOLATED((with({{"RSX_D3D_DEBUG", "1"}, {"RSX_TEST_CLIENT_SIZE", "1920x1200"}})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ISO_CHECK(ld_ctx.debug_on);
        ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
        for (int i = 0; i < kFrames; i++) {
            clear_surface(0, 0xFF000000u | (0x10101u * static_cast<uint32_t>(i * 20)));
            ld_flip(0);
        }
        ld_wait_render_idle(ld_ring_write_position());
        ISO_CHECK(gpu_fence_wait(ld_ctx.fence, ld_ctx.fence_value, 60000) == GPU_WAIT_DONE);
        ISO_CHECK(ld_frame_number() == kFrames);
        ISO_CHECK(gpu_device_messages(ld_ctx.device, print_message, nullptr) == 0);
        return true;
    });
}

} // namespace
