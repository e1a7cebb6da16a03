// The live-draw renderer brought up off screen on the host's GPU back end (lavapipe on Linux),
// fed RSX methods and flipped; each case runs in a process of its own, whose environment the
// renderer reads once at bring-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "live_draw/bring_up.h"
#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/device_loss.h"
#include "live_draw/dumps.h"
#include "live_draw/fatal.h"
#include "live_draw/frame_end.h"
#include "live_draw/frame_number.h"
#include "rsx/method_state.h"
#include "test_support.h"

namespace {

constexpr uint32_t kSky = 0xFF284060;  // A8R8G8B8
constexpr uint32_t kFormatArgb8 = 5;
constexpr uint32_t kMaskColour = 0xF0;
constexpr uint32_t kPitch = 5120;

using Env = std::vector<std::pair<const char*, const char*>>;

Env with(Env extra) {
    Env env = {{"RSX_LIVE_DRAW", "1"}, {"RSX_TEST_SOFTWARE_FALLBACK", "1"}, {"PS3_NO_DIALOGS", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A colour target at `offset` cleared to `argb` at the guest size.
void clear_surface(uint32_t offset, uint32_t argb, uint32_t w = 1280, uint32_t h = 720) {
    ld_feed_method(RSX_SURFACE_FORMAT, kFormatArgb8);
    ld_feed_method(RSX_SURFACE_CLIP_H, w << 16);
    ld_feed_method(RSX_SURFACE_CLIP_V, h << 16);
    ld_feed_method(RSX_SURFACE_COLOR_A, offset);
    ld_feed_method(RSX_COLOR_CLEAR_VALUE, argb);
    ld_feed_method(RSX_CLEAR_SURFACE, kMaskColour);
}

// The PPM at `path`: its size and its pixels as 0xRRGGBB.
struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint32_t at(uint32_t x, uint32_t y) const {
        const uint8_t* p = &rgb[3 * (static_cast<size_t>(y) * w + x)];
        return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
    }
};
bool read_ppm(const std::string& path, Picture* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned w = 0, h = 0, top = 0;
    bool ok = std::fscanf(f, "P6 %u %u %u", &w, &h, &top) == 3 && std::fgetc(f) == '\n';
    out->w = w, out->h = h;
    out->rgb.resize(static_cast<size_t>(w) * h * 3);
    ok = ok && std::fread(out->rgb.data(), 1, out->rgb.size(), f) == out->rgb.size();
    std::fclose(f);
    return ok;
}

// Brought up, display buffer 0 shown from a surface cleared to the sky, then the back buffer it
// went to written as a PPM and read back.
bool sky_frame(Picture* back) {
    ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
    ISO_CHECK(ld_ctx.ready.load() == 1);
    ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
    clear_surface(0, kSky);
    uint32_t index = gpu_swapchain_index(ld_ctx.swap_chain);
    uint32_t frames = ld_frame_number();
    ld_flip(0);
    ISO_CHECK(ld_frame_number() == frames + 1);
    std::string path = (std::filesystem::temp_directory_path() / "ld_back_buffer.ppm").string();
    GpuTexture* bb = ld_ctx.back_buffers[index];
    uint32_t w = 0, h = 0;
    gpu_texture_size(bb, &w, &h);
    ISO_CHECK(ld_texture_dump(&ld_ctx, bb, GPU_FORMAT_RGBA8, GPU_STATE_PRESENT, w, h, path.c_str()) > 0);
    ISO_CHECK(read_ppm(path, back));
    std::remove(path.c_str());
    return true;
}

struct Point {
    uint32_t x, y, rgb;
};

struct FrameCase {
    const char* name;
    Env env;
    uint32_t w, h;
    std::vector<Point> points;
};

TEST(LdFrame, TheSkyReachesTheBackBuffer) {
    const uint32_t sky = kSky & 0xFFFFFF;
    const FrameCase cases[] = {
        {"native", {}, 1280, 720, {{640, 100, sky}, {100, 300, sky}, {640, 450, sky}}},
        {"two frames in flight", {{"RSX_FRAMES_IN_FLIGHT", "2"}}, 1280, 720, {{640, 100, sky}, {100, 300, sky}}},
        {"1440 lines shown native",
         {{"PS3_INTERNAL_RES", "1440"}}, 1280, 720, {{640, 100, sky}, {100, 300, sky}, {640, 450, sky}}},
        {"fit in 1920x1200",
         {{"RSX_TEST_CLIENT_SIZE", "1920x1200"}, {"PS3_PICTURE", "fit"}},
         1920, 1200, {{960, 30, 0}, {960, 1170, 0}, {960, 600, sky}}},
        {"fill in 1920x1200",
         {{"RSX_TEST_CLIENT_SIZE", "1920x1200"}, {"PS3_PICTURE", "fill"}},
         1920, 1200, {{960, 30, sky}, {960, 1170, sky}}},
        {"4:3 in 1920x1080",
         {{"RSX_TEST_CLIENT_SIZE", "1920x1080"}, {"PS3_PICTURE", "4:3"}},
         1920, 1080, {{100, 540, 0}, {960, 540, sky}}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        RUN_ISOLATED((with(c.env)), [&] {
            Picture back;
            if (!sky_frame(&back)) return false;
            ISO_CHECK(back.w == c.w && back.h == c.h);
            for (const Point& p : c.points) {
                if (back.at(p.x, p.y) != p.rgb) {
                    std::fprintf(stderr, "%u,%u reads %06X\n", p.x, p.y, back.at(p.x, p.y));
                    return false;
                }
            }
            return true;
        });
    }
}

TEST(LdFrame, ShotsAtTheInternalResolution) {
    RUN_ISOLATED((with({{"PS3_INTERNAL_RES", "1440"}})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
        clear_surface(0, kSky);
        const LiveSurface& s = ld_ctx.surfaces[ld_scanout_surface(&ld_ctx, 0)];
        ISO_CHECK(s.host_w == 2560 && s.host_h == 1440);
        std::string path = (std::filesystem::temp_directory_path() / "ld_shot_1440.ppm").string();
        ISO_CHECK(ld_texture_dump(&ld_ctx, s.texture, s.format, s.state, s.host_w, s.host_h, path.c_str()) ==
                  2560 * 1440);
        Picture shot;
        ISO_CHECK(read_ppm(path, &shot));
        std::remove(path.c_str());
        ISO_CHECK(shot.w == 2560 && shot.h == 1440);
        for (Point p : {Point{1280, 200, 0}, Point{200, 600, 0}, Point{1280, 900, 0}})
            ISO_CHECK(shot.at(p.x, p.y) == (kSky & 0xFFFFFF));
        return true;
    });
}

TEST(LdFrame, BringUpTwiceMakesNothingNew) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        GpuDevice* device = ld_ctx.device;
        GpuSwapChain* chain = ld_ctx.swap_chain;
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ISO_CHECK(ld_ctx.device == device && ld_ctx.swap_chain == chain);
        return true;
    });
}

TEST(LdFrame, OffWithoutTheSwitch) {
    RUN_ISOLATED((Env{{"RSX_LIVE_DRAW", "0"}}), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ISO_CHECK(ld_ctx.device == nullptr && ld_ctx.ready.load() == 0);
        ld_feed_method(RSX_CLEAR_SURFACE, kMaskColour);  // dropped: not ready
        ld_flip(0);
        ISO_CHECK(ld_frame_number() == 0);
        return true;
    });
}

TEST(LdFrame, DrawRangesAreBounded) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ld_feed_method(RSX_BEGIN_END, 5);
        for (uint32_t i = 0; i < 300; i++) ld_feed_method(RSX_DRAW_ARRAYS, 0xFF000010);
        ISO_CHECK(ld_draw_lists.arrays_count == LD_DRAW_RANGES);
        ISO_CHECK(ld_draw_lists.dropped == 44);
        ISO_CHECK(ld_draw_lists.arrays[0].first == 16 && ld_draw_lists.arrays[0].count == 256);
        ld_feed_method(RSX_BEGIN_END, 0);
        ISO_CHECK(ld_ctx.draws_this_frame == 1);
        // Display buffer ids from 8 change nothing.
        ld_set_display_buffer(8, 0, 0x100, kPitch, 640, 480);
        for (const DisplayBufferSlot& d : ld_ctx.display_buffers) ISO_CHECK(d.offset != 0x100);
        // A flip naming a buffer without a surface shows nothing and counts no frame.
        ld_flip(7);
        ISO_CHECK(ld_frame_number() == 0);
        return true;
    });
}

int64_t g_fake_ms = 0;
int64_t fake_clock() {
    return g_fake_ms += 11000;
}

TEST(LdFrame, AFenceThatNeverMovesIsALostDevice) {
    TestEnvScope env(with({}));
    EXPECT_EXIT(
        {
            test_guest_memory();
            if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) std::_Exit(1);
            ld_set_loss_clock(fake_clock);
            ld_wait_fence(&ld_ctx, ld_ctx.fence_value + 5, "flush");
            std::_Exit(0);
        },
        testing::ExitedWithCode(12), "GPU not done after 1 s.*device lost at flush.*FATAL \\(exit code 12\\)");
}

TEST(LdFrame, SixtyFailuresInARowAreALostDevice) {
    TestEnvScope env(with({}));
    EXPECT_EXIT(
        {
            test_guest_memory();
            if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) std::_Exit(1);
            for (int i = 0; i < 59; i++) ld_note_gpu_result(&ld_ctx, "Present", 0x887A0001, false);
            ld_note_gpu_result(&ld_ctx, "Present", 0, true);  // a success starts the count again
            for (int i = 0; i < 59; i++) ld_note_gpu_result(&ld_ctx, "Present", 0x887A0001, false);
            std::fprintf(stderr, "59 in a row go on\n");
            ld_note_gpu_result(&ld_ctx, "Present", 0x887A0001, false);
            std::_Exit(0);
        },
        testing::ExitedWithCode(12),
        "59 in a row go on\n.*device lost at Present: hr=0x887A0001 reason=0x887A0001 \\(graphics device error\\)");
}

TEST(LdFrame, ARemovedDeviceEndsWithTwelve) {
    TestEnvScope env(with({{"RSX_TEST_DEVICE_REMOVED", "3"}}));
    EXPECT_EXIT(
        {
            test_guest_memory();
            if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) std::_Exit(1);
            ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
            for (int i = 0; i < 10; i++) {
                clear_surface(0, kSky);
                ld_flip(0);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(12),
        "removing the device after 3 presents\n(.|\n)*device lost at [^\n]*\n(.|\n)*state at the loss(.|\n)*\\[dred\\] "
        "trigger=(.|\n)*FATAL \\(exit code 12\\)");
}

TEST(LdFrame, NoDeviceIsThirteen) {
    TestEnvScope env(with({{"RSX_TEST_NO_D3D12", "1"}}));
    EXPECT_EXIT(
        {
            test_guest_memory();
            ld_init(0, 1280, 720, nullptr, nullptr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(13), "\\[gpu\\] FATAL \\(exit code 13\\): The game needs a graphics card");
}

} // namespace
