// The Vulkan validation layer, with synchronisation validation, watches the renderer's bring-up
// and ten presented frames; any message it has fails the run.
#include <cstdio>
#include <string>

#include "display/d3d12_backend.h"
#include "replay_fixture.h"
#include "test_support.h"

namespace {

// Frames per test, and also the value frame_counter must have at the end.
constexpr int kGates = 10;

void print_message(void*, const char* line) { std::fprintf(stderr, "[validation] %s\n", line); }

TEST(Validation, BringUpAndTenGatesAreQuiet) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"D3D12_DBG", "1"}}), [] {
        testing::internal::CaptureStdout();
        bool up = d3d12_backend_init(320, 200, nullptr) == 0;
        std::string out = testing::internal::GetCapturedStdout();
        // Checked only after the capture has ended, so a failed bring-up does not leave stdout
        // captured.
        ISO_CHECK(up);
        ISO_CHECK(out.find("[D3D12] Debug layer enabled\n") != std::string::npos);
        ISO_CHECK(out.find("pipeline=ready") != std::string::npos);
        RsxBackendOps& ops = d3d12_backend_ops;
        for (int i = 0; i < kGates; i++) {
            // Multiplying by 0x10101 copies one grey level into the three low bytes under a full
            // top byte: i = 1 gives 0xFF141414, i = 9 gives 0xFFB4B4B4. The level must stay below
            // 256 or it carries into the next byte, which would start at i = 13 (260).
            ops.clear(ops.user_data, 0xF3, 0xFF000000u | (0x10101u * static_cast<uint32_t>(i * 20)), 1.0f, 0);
            d3d12_present_gate();
        }
        // Submitted frames may still be running after the last present, so the GPU is drained
        // before the counter and the messages are read.
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
        ISO_CHECK(d3d12_backend.frame_counter == kGates);
        ISO_CHECK(gpu_device_messages(d3d12_backend.device, print_message, nullptr) == 0);
        return true;
    });
}

TEST(Validation, RecordedDrawsOnAndOffScreenAreQuiet) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"D3D12_DBG", "1"}}), [] {
        auto s = std::make_unique<RsxMethodState>();
        testing::internal::CaptureStdout();
        bool up = bring_up(s.get());
        // Ends the capture and drops the text; this test only needs the bring-up result.
        testing::internal::GetCapturedStdout();
        ISO_CHECK(up);
        const float sky[4] = {0.2f, 0.3f, 0.4f, 1}, blue[4] = {0, 0, 1, 1};
        for (int i = 0; i < kGates; i++) {
            s->color_offset[0] = kDisplay, s->clip_width = 1280, s->clip_height = 720;
            d3d12_backend_clear(sky);
            quad(0, -1, -1, 0, 0, 1, 0, 0);
            d3d12_backend_draw_arrays(8, 0, 4);
            // Switches target within the same frame. The second quad uses vertices 4 to 7, leaving
            // 0 to 3 intact for the draw already recorded.
            s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
            d3d12_backend_clear(blue);
            quad(4, -1, -1, 0, 1, 0, 1, 0);
            d3d12_backend_draw_arrays(8, 4, 4);
            d3d12_present_gate();
        }
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
        // Twenty draws over two targets must share a single cached pipeline state, so a second
        // entry fails the test.
        ISO_CHECK(d3d12_backend.frame_counter == kGates && d3d12_backend.pso.count == 1);
        ISO_CHECK(gpu_device_messages(d3d12_backend.device, print_message, nullptr) == 0);
        return true;
    });
}

} // namespace
