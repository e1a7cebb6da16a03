// Partial copies: a box of one texture to a place in another, and a region of buffer rows to a
// texture's corner, each cut to the textures it touches.
#include <cstring>

#include "gpu_fixture.h"

namespace {

constexpr uint32_t kSide = GPU_TEST_SIZE;

// Red holds x and green holds y, so each texel names its own source place: (10, 20) gives
// 0xFF00140A. The alpha byte is never 0, which keeps even (0, 0) apart from a zeroed texel.
// Coordinates must stay below 256 or they spill into the next byte.
uint32_t pattern(uint32_t x, uint32_t y) {
    return 0xFF000000u | y << 8 | x;
}

struct CopyFixture : GpuFixture {
    GpuBuffer* rows = nullptr; // kSide rows of the pattern, 256 bytes apart
    GpuBuffer* zeros = nullptr;
    void SetUp() override {
        GpuFixture::SetUp();
        void* mapped = nullptr;
        rows = gpu_buffer_create(device, GPU_HEAP_UPLOAD, uint64_t{GPU_ROW_PITCH_ALIGN} * kSide, &mapped);
        ASSERT_NE(rows, nullptr);
        for (uint32_t y = 0; y < kSide; y++)
            for (uint32_t x = 0; x < kSide; x++) {
                // A row of 64 texels at 4 bytes each fills the 256-byte pitch exactly.
                uint32_t p = pattern(x, y);
                std::memcpy(static_cast<uint8_t*>(mapped) + y * GPU_ROW_PITCH_ALIGN + 4 * x, &p, 4);
            }
        // `mapped` can be reused here because the pattern has already been written through it.
        zeros = gpu_buffer_create(device, GPU_HEAP_UPLOAD, uint64_t{GPU_ROW_PITCH_ALIGN} * kSide, &mapped);
        ASSERT_NE(zeros, nullptr);
        std::memset(mapped, 0, GPU_ROW_PITCH_ALIGN * kSide);
    }
    void TearDown() override {
        // Both buffers go before the base TearDown, which destroys the device they were made from.
        gpu_buffer_destroy(rows);
        gpu_buffer_destroy(zeros);
        GpuFixture::TearDown();
    }
    // A side x side texture of zeros in the copy destination state, the zeros written before any
    // later copy into it (a round trip through the source state orders them).
    GpuTexture* zeroed(uint32_t side) {
        GpuTexture* t =
            gpu_texture_create(device, GPU_FORMAT_RGBA8, side, side, GPU_USAGE_SAMPLED, GPU_STATE_COPY_DST);
        EXPECT_NE(t, nullptr);
        if (!t) return t;
        // `side` may not exceed kSide, since the zeros buffer has only that many rows.
        gpu_copy_buffer_to_texture(list, zeros, 0, GPU_ROW_PITCH_ALIGN, t);
        gpu_transition(list, t, GPU_STATE_COPY_DST, GPU_STATE_COPY_SRC);
        gpu_transition(list, t, GPU_STATE_COPY_SRC, GPU_STATE_COPY_DST);
        return t;
    }
    // `t` (copy destination state) read back into the readback buffer at 256-byte rows.
    void read(GpuTexture* t) {
        // After this call `t` is in the copy source state, and the wait in finish() makes both
        // pixel() and the destruction of the textures possible.
        gpu_transition(list, t, GPU_STATE_COPY_DST, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(list, t, readback, 0, GPU_ROW_PITCH_ALIGN);
        finish();
    }
};

TEST_F(CopyFixture, TextureBoxToAnOffset) {
    struct Case {
        const char* name;
        uint32_t x, y, w, h, dx, dy;
        uint32_t copied_w, copied_h;
    };
    // In "cut to the source" 64 - 60 leaves 4 columns and 64 - 62 leaves 2 rows. At offset (12,
    // 10) a 16-wide destination has room for 4 columns and 6 rows.
    for (const Case& c :
         {Case{"inside", 10, 20, 8, 4, 0, 0, 8, 4}, Case{"cut to the source", 60, 62, 16, 16, 0, 0, 4, 2},
          Case{"cut to the destination", 0, 0, 64, 64, 0, 0, 16, 16},
          Case{"outside the source: nothing", 64, 0, 8, 8, 0, 0, 0, 0},
          Case{"to an offset", 10, 20, 8, 4, 5, 3, 8, 4},
          Case{"to an offset, cut to the destination", 0, 0, 16, 16, 12, 10, 4, 6},
          Case{"outside the destination: nothing", 0, 0, 8, 8, 16, 0, 0, 0}}) {
        SCOPED_TRACE(c.name);
        GpuTexture* src =
            gpu_texture_create(device, GPU_FORMAT_RGBA8, kSide, kSide, GPU_USAGE_SAMPLED, GPU_STATE_COPY_DST);
        GpuTexture* dst = zeroed(16);
        ASSERT_TRUE(src && dst);
        gpu_copy_buffer_to_texture(list, rows, 0, GPU_ROW_PITCH_ALIGN, src);
        gpu_transition(list, src, GPU_STATE_COPY_DST, GPU_STATE_COPY_SRC);
        // zeroed() left `dst` as the copy destination, so only `src` needed a change of state.
        gpu_copy_texture_box_to(list, dst, c.dx, c.dy, src, c.x, c.y, c.w, c.h);
        read(dst);
        for (uint32_t y = 0; y < 16; y++)
            for (uint32_t x = 0; x < 16; x++) {
                // Every destination texel is checked, so a write outside the box fails as well as
                // a missing one. With offset (5, 3) and source corner (10, 20), texel (6, 4) must
                // hold pattern(11, 21). The subtraction is reached only for copied texels, where x
                // and y are at least the offset.
                bool copied = x >= c.dx && y >= c.dy && x < c.dx + c.copied_w && y < c.dy + c.copied_h;
                ASSERT_EQ(pixel(x, y), copied ? pattern(c.x + x - c.dx, c.y + y - c.dy) : 0u)
                    << x << "," << y;
            }
        gpu_texture_destroy(src);
        gpu_texture_destroy(dst);
    }
}

TEST_F(CopyFixture, BufferRegionToTheCorner) {
    struct Case {
        const char* name;
        uint32_t side, w, h;
        uint32_t copied_w, copied_h;
    };
    // The empty case has height 5 but width 0, so a single zero dimension must be enough to copy
    // nothing.
    for (const Case& c : {Case{"a region", 32, 5, 3, 5, 3}, Case{"cut to the texture", 16, 64, 64, 16, 16},
                          Case{"empty", 16, 0, 5, 0, 0}}) {
        SCOPED_TRACE(c.name);
        GpuTexture* t = zeroed(c.side);
        ASSERT_NE(t, nullptr);
        // The pitch stays that of the whole buffer though the region is narrower: row 1 of the 5 x
        // 3 region starts at byte 256, not 20.
        gpu_copy_buffer_region(list, rows, 0, GPU_ROW_PITCH_ALIGN, c.w, c.h, t);
        read(t);
        for (uint32_t y = 0; y < c.side; y++)
            for (uint32_t x = 0; x < c.side; x++) {
                bool copied = x < c.copied_w && y < c.copied_h;
                ASSERT_EQ(pixel(x, y), copied ? pattern(x, y) : 0u) << x << "," << y;
            }
        gpu_texture_destroy(t);
    }
}

} // namespace
