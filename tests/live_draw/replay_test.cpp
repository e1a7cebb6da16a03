// Calls recorded into the packet ring and replayed on the real list draw what the same calls made
// directly draw: clears and a box copy to an offset, read back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "live_draw/list_calls.h"
#include "live_draw/packet_ring.h"

namespace {

constexpr uint32_t kSide = 64;

struct Replay : ::testing::Test {
    GpuFactory* factory = nullptr;
    GpuDevice* device = nullptr;
    GpuCommandList* list = nullptr;
    GpuFence* fence = nullptr;
    uint64_t value = 0;
    void SetUp() override {
        uint32_t code = 0;
        factory = gpu_factory_create(false, nullptr, &code);
        ASSERT_NE(factory, nullptr);
        device = gpu_device_create(factory, -1, false, &code);
        ASSERT_NE(device, nullptr);
        list = gpu_list_create(device, 1);
        fence = gpu_fence_create(device, 0);
        ASSERT_TRUE(list && fence && gpu_list_reset(list, 0));
    }
    void TearDown() override {
        gpu_fence_destroy(fence);
        gpu_list_destroy(list);
        gpu_device_destroy(device);
    }
    // The frame's calls through `calls`, its picture read back; recorded calls are replayed from
    // `ring` onto the real list before it is submitted.
    std::vector<uint8_t> frame(const LdListCalls& calls, LdPacketRing* ring) {
        GpuTexture* a = gpu_texture_create(device, GPU_FORMAT_RGBA8, kSide, kSide, GPU_USAGE_RENDER_TARGET,
                                           GPU_STATE_RENDER_TARGET);
        GpuTexture* b = gpu_texture_create(device, GPU_FORMAT_RGBA8, kSide, kSide, GPU_USAGE_RENDER_TARGET,
                                           GPU_STATE_RENDER_TARGET);
        void* mapped = nullptr;
        GpuBuffer* readback = gpu_buffer_create(device, GPU_HEAP_READBACK, kSide * 4 * kSide, &mapped);
        const float sky[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1}, red[4] = {1, 0, 0, 1};
        GpuCommandList* l = ring ? nullptr : list; // the recording table ignores the list it is given
        calls.clear_rtv(l, a, sky);
        calls.clear_rtv(l, b, red);
        calls.transition(l, a, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
        calls.transition(l, b, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_DST);
        calls.copy_texture_box(l, b, kSide / 4, 0, a, 0, 0, kSide / 2, kSide);
        calls.transition(l, b, GPU_STATE_COPY_DST, GPU_STATE_COPY_SRC);
        calls.copy_texture_to_buffer(l, b, readback, 0, kSide * 4);
        if (ring) {
            EXPECT_EQ(ring->packets.load(), 7u);
            EXPECT_TRUE(ld_ring_consume(ring, ld_replay_packet, list));
        }
        return finish(a, b, readback, mapped);
    }
    std::vector<uint8_t> finish(GpuTexture* a, GpuTexture* b, GpuBuffer* readback, void* mapped) {
        EXPECT_TRUE(gpu_list_close(list));
        EXPECT_TRUE(gpu_list_execute(device, list));
        EXPECT_TRUE(gpu_fence_signal(device, fence, ++value));
        EXPECT_EQ(gpu_fence_wait(fence, value, 60000), GPU_WAIT_DONE);
        EXPECT_TRUE(gpu_list_reset(list, 0));
        std::vector<uint8_t> out(static_cast<uint8_t*>(mapped),
                                 static_cast<uint8_t*>(mapped) + kSide * 4 * kSide);
        gpu_buffer_destroy(readback);
        gpu_texture_destroy(b);
        gpu_texture_destroy(a);
        return out;
    }
};

TEST_F(Replay, RecordedCallsDrawWhatDirectCallsDraw) {
    std::vector<uint8_t> direct = frame(ld_direct_calls, nullptr);
    static std::vector<uint8_t> buffer(LD_RING_BYTES);
    static LdPacketRing ring;
    ld_ring_init(&ring, buffer.data(), buffer.size());
    ld_set_recording_ring(&ring);
    std::vector<uint8_t> replayed = frame(ld_recording_calls, &ring);
    ASSERT_EQ(direct.size(), replayed.size());
    EXPECT_EQ(direct, replayed);
    // Sky on the middle half, red on either side, in both.
    EXPECT_EQ(direct[0], 0xFF);
    EXPECT_EQ(direct[(kSide / 4) * 4], 0x28);
    EXPECT_EQ(direct[(3 * kSide / 4 - 1) * 4], 0x28);
    EXPECT_EQ(direct[(kSide - 1) * 4], 0xFF);
}

} // namespace
