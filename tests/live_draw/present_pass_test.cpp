// The present pass drawn on the host's GPU back end: a picture placed on a back buffer of another
// size, read back at its points.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "live_draw/context.h"
#include "live_draw/present_pass.h"

namespace {

// The same colour twice: packed as rgb() returns it, and as floats for the clear. Each float is a
// byte over 255, so an RGBA8 target stores exactly 0x28, 0x40, 0x60 and the tests can compare for
// equality.
constexpr uint32_t kSkyRgb = 0x284060;
constexpr float kSkyRgba[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1};

struct PresentPass : ::testing::Test {
    // Shared by all tests of the fixture and outliving each of them, so TearDown nulls the handles
    // it has destroyed.
    static LiveDrawContext c;
    GpuBuffer* readback = nullptr;
    uint8_t* pixels = nullptr;
    uint32_t pitch = 0;
    // The last value signalled. It starts at 0 like the fence made in SetUp, so the first finish()
    // signals and waits for 1.
    uint64_t fence_value = 0;

    void SetUp() override {
        uint32_t code = 0;
        c.factory = gpu_factory_create(false, nullptr, &code);
        ASSERT_NE(c.factory, nullptr);
        c.device = gpu_device_create(c.factory, -1, false, &code);
        ASSERT_NE(c.device, nullptr);
        c.list = gpu_list_create(c.device, 1);
        c.fence = gpu_fence_create(c.device, 0);
        c.point_filter = false;
        ASSERT_TRUE(ld_present_pipeline_init(&c));
        // Leaves the list open, so a test can record at once; finish() restores this same state.
        ASSERT_TRUE(gpu_list_reset(c.list, 0));
    }
    void TearDown() override {
        gpu_buffer_destroy(readback);
        gpu_view_heap_destroy(c.present_heap);
        gpu_pipeline_destroy(c.present_pipeline);
        gpu_shader_destroy(c.present_ps);
        gpu_shader_destroy(c.present_vs);
        gpu_root_signature_destroy(c.present_root);
        gpu_fence_destroy(c.fence);
        gpu_list_destroy(c.list);
        gpu_device_destroy(c.device);
        c.present_heap = nullptr, c.present_pipeline = nullptr, c.present_ps = c.present_vs = nullptr;
        c.present_root = nullptr, c.fence = nullptr, c.list = nullptr, c.device = nullptr;
    }
    // Submits what has been recorded and blocks until the GPU has passed the new fence value.
    // After it the mapped readback bytes are valid, and textures and buffers the list used may be
    // destroyed.
    void finish() {
        ASSERT_TRUE(gpu_list_close(c.list));
        ASSERT_TRUE(gpu_list_execute(c.device, c.list));
        ASSERT_TRUE(gpu_fence_signal(c.device, c.fence, ++fence_value));
        // The wait has to come before the reset, which reuses the memory the GPU was reading
        // commands from.
        ASSERT_EQ(gpu_fence_wait(c.fence, fence_value, 60000), GPU_WAIT_DONE);
        ASSERT_TRUE(gpu_list_reset(c.list, 0));
    }
    // Textures start in the render target state, which is the "from" state that the first
    // transition of each must name.
    GpuTexture* target(uint32_t w, uint32_t h) {
        return gpu_texture_create(c.device, GPU_FORMAT_RGBA8, w, h,
                                  GPU_USAGE_RENDER_TARGET | GPU_USAGE_SAMPLED, GPU_STATE_RENDER_TARGET);
    }
    // The picture shown on a W x H back buffer in `mode`, read back.
    void show(LdPictureMode mode, GpuTexture* picture, uint32_t w, uint32_t h, uint32_t W, uint32_t H) {
        GpuTexture* back = target(W, H);
        ASSERT_NE(back, nullptr);
        const float red[4] = {1, 0, 0, 1};
        gpu_clear_rtv(c.list, back, red); // what the pass must cover or clear
        // The pass receives the picture as a copy source and the back buffer as a copy
        // destination. The transitions after it name those same states, so the pass must leave
        // both as it found them. The picture then returns to the render target state, so one
        // picture can be shown several times.
        gpu_transition(c.list, picture, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
        gpu_transition(c.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_DST);
        ld_present_picture(&c, mode, back, 0, picture, GPU_FORMAT_RGBA8, w, h);
        gpu_transition(c.list, picture, GPU_STATE_COPY_SRC, GPU_STATE_RENDER_TARGET);
        gpu_transition(c.list, back, GPU_STATE_COPY_DST, GPU_STATE_COPY_SRC);
        // Rows are packed at four bytes a pixel. The widths used here also give multiples of 256,
        // the row pitch Direct3D 12 asks for: 1920 * 4 = 7680 and 1280 * 4 = 5120.
        pitch = W * 4;
        // The former buffer is free to go because the previous show() waited for the GPU. The new
        // one stays mapped until the next show() or TearDown, so rgb() works after show() returns.
        gpu_buffer_destroy(readback);
        void* mapped = nullptr;
        readback = gpu_buffer_create(c.device, GPU_HEAP_READBACK, static_cast<uint64_t>(pitch) * H, &mapped);
        pixels = static_cast<uint8_t*>(mapped);
        gpu_copy_texture_to_buffer(c.list, back, readback, 0, pitch);
        finish();
        gpu_texture_destroy(back);
    }
    // Packs red, green and blue as 0xRRGGBB and drops alpha; valid only after show(), with x and y
    // inside that back buffer.
    uint32_t rgb(uint32_t x, uint32_t y) const {
        const uint8_t* p = pixels + static_cast<size_t>(y) * pitch + x * 4;
        return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
    }
};
LiveDrawContext PresentPass::c;

struct PlacedPoint {
    uint32_t x, y, rgb;
};

TEST_F(PresentPass, ModesPlaceTheSkyWithBlackBars) {
    GpuTexture* sky = target(1280, 720);
    ASSERT_NE(sky, nullptr);
    gpu_clear_rtv(c.list, sky, kSkyRgba);
    // The points follow from the placement of 1280 x 720. FIT on 1920 x 1200 scales by 1.5 to 1080
    // rows, leaving bars of 60, so rows 30 and 1170 are black. 4:3 on 1920 x 1080 keeps 1440
    // columns between bars of 240, so x = 100 and 1800 are black and 300 is sky.
    const struct {
        LdPictureMode mode;
        uint32_t W, H;
        std::vector<PlacedPoint> points;
    } cases[] = {
        {LD_PICTURE_FIT, 1920, 1200, {{960, 30, 0}, {960, 1170, 0}, {960, 600, kSkyRgb}, {10, 600, kSkyRgb}}},
        {LD_PICTURE_FILL, 1920, 1200, {{960, 30, kSkyRgb}, {960, 1170, kSkyRgb}, {0, 0, kSkyRgb}}},
        {LD_PICTURE_4_3,
         1920,
         1080,
         {{100, 540, 0}, {1800, 540, 0}, {960, 540, kSkyRgb}, {300, 540, kSkyRgb}}},
        {LD_PICTURE_STRETCH, 1920, 1200, {{0, 0, kSkyRgb}, {1919, 1199, kSkyRgb}}},
        {LD_PICTURE_FIT, 1280, 720, {{0, 0, kSkyRgb}, {1279, 719, kSkyRgb}}}, // the plain copy
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(ld_picture_mode_name(k.mode));
        show(k.mode, sky, 1280, 720, k.W, k.H);
        for (const PlacedPoint& p : k.points)
            EXPECT_EQ(rgb(p.x, p.y), p.rgb) << p.x << "," << p.y;
    }
    gpu_texture_destroy(sky);
}

TEST_F(PresentPass, CheckerboardAtHalfSizeAveragesToGrey) {
    // Twice the shown size each way, so each output pixel covers 2 x 2 texels, two black and two
    // white. Their mean is 127.5, hence 0x80 with a tolerance of 2; a single point sample would
    // give 0 or 255.
    constexpr uint32_t kW = 2560, kH = 1440;
    GpuTexture* board = target(kW, kH);
    ASSERT_NE(board, nullptr);
    void* mapped = nullptr;
    GpuBuffer* upload =
        gpu_buffer_create(c.device, GPU_HEAP_UPLOAD, static_cast<uint64_t>(kW) * 4 * kH, &mapped);
    ASSERT_NE(upload, nullptr);
    auto* texels = static_cast<uint32_t*>(mapped);
    for (uint32_t y = 0; y < kH; y++)
        for (uint32_t x = 0; x < kW; x++)
            texels[y * kW + x] = (x + y) % 2 ? 0xFFFFFFFF : 0xFF000000;
    gpu_transition(c.list, board, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_DST);
    gpu_copy_buffer_to_texture(c.list, upload, 0, kW * 4, board);
    // show() expects its picture in the render target state.
    gpu_transition(c.list, board, GPU_STATE_COPY_DST, GPU_STATE_RENDER_TARGET);
    show(LD_PICTURE_FIT, board, 1280, 720, 1280, 720);
    // Only the positions matter here; the colour field stays 0 and is not compared.
    for (PlacedPoint p : {PlacedPoint{640, 360, 0}, PlacedPoint{1, 1, 0}, PlacedPoint{1278, 718, 0},
                          PlacedPoint{333, 555, 0}}) {
        uint32_t v = rgb(p.x, p.y);
        for (int shift : {16, 8, 0})
            EXPECT_NEAR(static_cast<int>((v >> shift) & 0xFF), 0x80, 2) << p.x << "," << p.y;
    }
    // The copy out of this buffer was only recorded above and ran inside show(), so the buffer had
    // to live until now.
    gpu_buffer_destroy(upload);
    gpu_texture_destroy(board);
}

} // namespace
