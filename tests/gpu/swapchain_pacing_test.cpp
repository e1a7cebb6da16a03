// The swap chain's pacing calls off screen: presents with the tearing flag move through the back
// buffers, the latency wait never holds and the window system's statistics are unavailable.
#include "tests/gpu/gpu_fixture.h"

namespace {

constexpr uint32_t kBuffers = 2;

TEST_F(GpuFixture, PacedChainOffScreenPresentsWithoutWaiting) {
    struct Case {
        GpuSwapChainPacing pacing;
        uint32_t interval, flags;
    } cases[] = {
        {{true, 1}, 0, GPU_PRESENT_TEARING},
        {{true, 2}, 1, GPU_PRESENT_TEARING},  // vsync: the flag does not apply
        {{false, 0}, 0, GPU_PRESENT_TEARING}, // a chain not made for tearing ignores it
        {{false, 3}, 0, 0},
    };
    for (const Case& k : cases) {
        uint32_t code = 0;
        GpuSwapChain* chain =
            gpu_swapchain_create_paced(device, 0, GPU_TEST_SIZE, GPU_TEST_SIZE, kBuffers, k.pacing, &code);
        ASSERT_NE(chain, nullptr) << code;
        for (uint32_t frame = 0; frame < 2 * kBuffers; frame++) {
            EXPECT_EQ(gpu_swapchain_index(chain), frame % kBuffers);
            EXPECT_TRUE(gpu_swapchain_latency_wait(chain, 0));
            EXPECT_TRUE(gpu_swapchain_present_flags(device, chain, k.interval, k.flags));
        }
        GpuPresentStatistics st{};
        EXPECT_FALSE(gpu_swapchain_statistics(chain, &st));
        gpu_swapchain_destroy(chain);
    }
}

} // namespace
