// The overlay's test pattern drawn under the validation layer: not one message.
#include <cstdio>

#include "display/overlay.h"
#include "overlay_gpu.h"
#include "test_support.h"

TEST(OverlayValidation, TestPatternDrawsWithoutMessages) {
    OverlaySettings saved = overlay_settings();
    overlay_set_settings({false, true, false});
    {
        OverlayOnGpu g(true);
        if (!g.up) GTEST_SKIP() << "no GPU device";
        ASSERT_TRUE(g.draw());
        ASSERT_TRUE(g.draw()); // a second frame in the next slot of the quad buffer
        auto print = [](void*, const char* line) { std::fprintf(stderr, "[debug layer] %s\n", line); };
        EXPECT_EQ(gpu_device_messages(g.device, print, nullptr), 0u);
    }
    overlay_set_settings(saved);
}
