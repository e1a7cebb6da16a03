// The Vulkan validation layer, with synchronisation validation, watches the renderer's bring-up
// and ten presented frames; any message it has fails the run.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "display/renderer/frame_reports.h"
#include "display/renderer/renderer.h"
#include "display/renderer/validation.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_io.h"
#include "test_support.h"
#include "texture_fixture.h"
#include "title/game/gcm_monitor_scene.h"

namespace {

constexpr int kGates = 10;

void print_message(void*, const char* line) { std::fprintf(stderr, "[validation] %s\n", line); }

TEST(Validation, BringUpAndTenGatesAreQuiet) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"D3D12_DBG", "1"}}), [] {
        testing::internal::CaptureStdout();
        bool up = d3d12_backend_init(320, 200, nullptr) == 0;
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(up);
        ISO_CHECK(out.find("[D3D12] Debug layer enabled\n") != std::string::npos);
        ISO_CHECK(out.find("pipeline=ready") != std::string::npos);
        RsxBackendOps& ops = d3d12_backend_ops;
        for (int i = 0; i < kGates; i++) {
            ops.clear(ops.user_data, 0xF3, 0xFF000000u | (0x10101u * static_cast<uint32_t>(i * 20)), 1.0f, 0);
            d3d12_present_gate();
        }
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
        ISO_CHECK(d3d12_backend.frame_counter == kGates);
        ISO_CHECK(gpu_device_messages(d3d12_backend.device, print_message, nullptr) +
                      d3d12_validation_total() ==
                  0);
        return true;
    });
}

// The title's monitor frame (render to texture, the frame copy sampled, sub-viewport captures,
// the mid-frame copy) with every dump and capture on: frame dumps, screen-copy dumps, a saved
// target, a captured frame and the guest framebuffer; and the VP pass's target switches. Quiet.
TEST(Validation, MonitorFrameWithCapturesAndDumpsIsQuiet) {
    std::filesystem::path dir = test_temp_dir("qvra_validation_monitor");
    std::filesystem::create_directories(dir);
    std::string dumps = dir.string();
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"},
                   {"D3D12_DBG", "1"},
                   {"SUBVP_RTT", "1"},
                   {"PRISMOTE_DUMP", "3"},
                   {"PRISMOTE_DUMP_EVERY", "2"},
                   {"SCREENCOPY_DUMP", "1"},
                   {"PRISMOTE_DUMP_DIR", dumps.c_str()},
                   {"RSX_CAP", "2:1:1"},
                   {"RSX_CAP_DIR", dumps.c_str()},
                   {"RTT_SAVERT", "A00000"},
                   {"GCM_GUEST_FB", "0,1280,720,5120"},
                   {"VP_TESTTRI", "1"},
                   {"RT_REBIND", "1"},
                   {"RT_CLEARDBG", "2"}}),
                 [&] {
                     std::error_code ec;
                     std::filesystem::current_path(dir, ec);
                     ISO_CHECK(!ec);
                     constexpr uint32_t kOffsetOut = 0x0F000000;
                     cellGcmInit(GCM_MIN_COMMAND_SIZE, title::kGcmIoSize, title::kGcmRing);
                     cellGcmMapMainMemory(title::kGcmMainMemory, title::kGcmMainSize, kOffsetOut);
                     title::scene_write_data();
                     ISO_CHECK(d3d12_backend_init(1280, 720, nullptr) == 0);
                     ISO_CHECK(cellGcmSetDisplayBuffer(0, title::kGcmDisplayBuffers[0], title::kScenePitch,
                                                       1280, 720) == GCM_OK);
                     auto s = std::make_unique<RsxMethodState>();
                     rsx_method_state_init(s.get());
                     struct Feed {
                         RsxMethodState* s;
                         void put(uint32_t m, const uint32_t* words, uint32_t n) {
                             for (uint32_t i = 0; i < n; i++)
                                 rsx_process_method(s, m + 4 * i, words[i]);
                         }
                     } feed{s.get()};
                     d3d12_backend.frame_counter = 60; // the saved target is due at once
                     testing::internal::CaptureStdout();
                     for (int frame = 0; frame < 6; frame++) {
                         title::scene_commands(feed, title::kGcmDisplayBuffers[0], frame == 0);
                         title::monitor_commands(feed, title::kGcmDisplayBuffers[0]);
                         // A sub-viewport far outside the back buffer: tracked, drawn into the
                         // whole target, its capture's copy cut to nothing.
                         s->viewport_x = s->viewport_y = 0xFFFFF000u;
                         s->viewport_width = 100, s->viewport_height = 50;
                         d3d12_backend_draw_arrays(title::kScenePrimitiveQuads, 0, 4);
                         d3d12_present_gate();
                     }
                     std::string out = testing::internal::GetCapturedStdout();
                     ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
                     ISO_CHECK(out.find("[D3D12] wrote rt_save.bmp (64x64 dxgi=28)") != std::string::npos);
                     ISO_CHECK(count_lines_with(out, "[D3D12] dumped ") >= 4); // frames and screen copies
                     ISO_CHECK(std::filesystem::exists(dir / "frame_00" / "manifest.txt"));
                     ISO_CHECK(d3d12_backend.capture_count >= 2);
                     ISO_CHECK(gpu_device_messages(d3d12_backend.device, print_message, nullptr) +
                                   d3d12_validation_total() ==
                               0);
                     return true;
                 });
    std::filesystem::remove_all(dir);
}

// Two submissions of a transition from the wrong state (the back buffer is in the present state,
// not the copy source state); `after` runs after each. The layer tells the fault at the second.
bool submit_wrong_transition_twice(void (*after)()) {
    for (int i = 0; i < 2; i++) {
        ISO_CHECK(gpu_list_reset(d3d12_backend.list, 0));
        gpu_transition(d3d12_backend.list, d3d12_backend.back_buffers[0], GPU_STATE_COPY_SRC,
                       GPU_STATE_PRESENT);
        ISO_CHECK(gpu_list_close(d3d12_backend.list));
        ISO_CHECK(gpu_list_execute(d3d12_backend.device, d3d12_backend.list));
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
        after();
    }
    return true;
}

// D3D12_IQ: the messages the device queued, after the frame's list ran, each on a line of its own.
TEST(Validation, QueuedMessagesPrintedWithD3d12Iq) {
    RUN_ISOLATED_MATCHING(({{"RSX_OFFSCREEN", "1"}, {"D3D12_DBG", "1"}, {"D3D12_IQ", "1"}}),
                          "\\[D3D12-IQ\\]\\[sev=0 id=0\\] Validation Error: ", [] {
                              ISO_CHECK(d3d12_backend_init(320, 200, nullptr) == 0);
                              ISO_CHECK(submit_wrong_transition_twice(d3d12_iq_messages));
                              return true;
                          });
}

// A fault of the renderer's own in a run: the layer's text reaches standard error as it comes, and
// the count of messages at the end.
TEST(Validation, AMessageIsPrintedOnceWithItsCount) {
    RUN_ISOLATED_MATCHING(({{"RSX_OFFSCREEN", "1"}, {"D3D12_DBG", "1"}}),
                          "\\[D3D12\\] validation: Validation Error: [^\n]+\n(.*\n)?\\[D3D12\\] validation: "
                          "[1-9][0-9]* messages, ",
                          [] {
                              ISO_CHECK(d3d12_backend_init(320, 200, nullptr) == 0);
                              ISO_CHECK(submit_wrong_transition_twice(d3d12_validation_frame));
                              ISO_CHECK(d3d12_validation_total() >= 1);
                              d3d12_validation_end();
                              return true;
                          });
}

TEST(Validation, RecordedDrawsOnAndOffScreenAreQuiet) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"D3D12_DBG", "1"}}), [] {
        auto s = std::make_unique<RsxMethodState>();
        testing::internal::CaptureStdout();
        bool up = bring_up(s.get());
        testing::internal::GetCapturedStdout();
        ISO_CHECK(up);
        const float sky[4] = {0.2f, 0.3f, 0.4f, 1}, blue[4] = {0, 0, 1, 1};
        for (int i = 0; i < kGates; i++) {
            s->color_offset[0] = TEST_DISPLAY, s->clip_width = 1280, s->clip_height = 720;
            d3d12_backend_clear(sky);
            quad(0, -1, -1, 0, 0, 1, 0, 0);
            d3d12_backend_draw_arrays(8, 0, 4);
            s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
            d3d12_backend_clear(blue);
            quad(4, -1, -1, 0, 1, 0, 1, 0);
            d3d12_backend_draw_arrays(8, 4, 4);
            d3d12_present_gate();
        }
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
        ISO_CHECK(d3d12_backend.frame_counter == kGates && d3d12_backend.pso.count == 1);
        ISO_CHECK(gpu_device_messages(d3d12_backend.device, print_message, nullptr) +
                      d3d12_validation_total() ==
                  0);
        return true;
    });
}

TEST(Validation, TexturedFramesAreQuiet) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"D3D12_DBG", "1"}}), [] {
        auto s = std::make_unique<RsxMethodState>();
        testing::internal::CaptureStdout();
        bool up = textured_up(s.get());
        ISO_CHECK(up);
        constexpr uint32_t kCube = kTextures + 0x10000, kDxt = kTextures + 0x20000, kGlyph = kTextures + 0x30000;
        for (int i = 0; i < kGates; i++) {
            // Rewritten every frame, and every third frame at another size: refilled and replaced.
            uint32_t side = i % 3 ? 8 : 16;
            std::memset(io_bytes(kTextures), 0x40 + i, side * side * 4);
            // Off screen: sampling the surface it draws into (a null view), then the texture.
            s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
            bind_tex(0, kOffscreen, kArgb8 | kLinear, 64, 64);
            tex_quad(0, -1, -1, 0, 1);
            d3d12_backend_draw_arrays(8, 0, 4);
            bind_tex(0, kTextures, kArgb8, side, side);
            d3d12_backend_draw_arrays(8, 0, 4);
            // On screen: the surface, a cube, DXT5, a glyph atlas, a garbage word.
            s->color_offset[0] = TEST_DISPLAY, s->clip_width = 1280, s->clip_height = 720;
            bind_tex(0, kOffscreen, kArgb8 | kLinear, 64, 64);
            d3d12_backend_draw_arrays(8, 0, 4);
            bind_tex(0, kCube, kArgb8, 4, 4, 1, true);
            const float dir[3] = {0, 1, 0};
            tex_quad(4, 0, 0, 1, 1, dir);
            d3d12_backend_draw_arrays(8, 4, 4);
            bind_tex(0, kDxt, kDxt5, 8, 8);
            d3d12_backend_draw_arrays(8, 0, 4);
            bind_tex(1, kGlyph, kB8 | kLinear, 64, 32);
            d3d12_backend_draw_arrays(8, 0, 4);
            d3d12_backend.tex_units[0].width = 5000;
            d3d12_backend_draw_arrays(8, 0, 4);
            d3d12_present_gate();
        }
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(out.find("[D3D12] atlas uploaded (64x32 R8) -> textured\n") != std::string::npos);
        ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
        const D3d12TexStats& st = d3d12_backend.tex.stats;
        ISO_CHECK(st.refused == kGates && st.null_views == 2 * kGates && st.uploads == kGates + 3);
        ISO_CHECK(gpu_device_messages(d3d12_backend.device, print_message, nullptr) +
                      d3d12_validation_total() ==
                  0);
        return true;
    });
}

} // namespace
