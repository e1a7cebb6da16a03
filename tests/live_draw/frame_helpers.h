#pragma once
// Live-draw frames in a process of their own: the environment, a clear fed as RSX methods, a flip
// and the back buffer read back as a picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "live_draw/bring_up.h"
#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/dumps.h"
#include "live_draw/frame_end.h"
#include "live_draw/frame_number.h"
#include "live_draw/render_thread.h"
#include "rsx/method_state.h"
#include "test_support.h"

inline constexpr uint32_t kSky = 0xFF284060; // A8R8G8B8
inline constexpr uint32_t kFormatArgb8 = 5;
inline constexpr uint32_t kMaskColour = 0xF0;
inline constexpr uint32_t kPitch = 5120;

using Env = std::vector<std::pair<const char*, const char*>>;

inline Env with(Env extra) {
    Env env = {{"RSX_LIVE_DRAW", "1"}, {"RSX_TEST_SOFTWARE_FALLBACK", "1"}, {"PS3_NO_DIALOGS", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A colour target at `offset` cleared to `argb` at the guest size.
inline void clear_surface(uint32_t offset, uint32_t argb, uint32_t w = 1280, uint32_t h = 720,
                          uint32_t format = kFormatArgb8) {
    ld_feed_method(RSX_SURFACE_FORMAT, format);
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
inline bool read_ppm(const std::string& path, Picture* out) {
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

// Live surface `i` dumped at its host size and read back.
inline bool surface_picture(int32_t i, Picture* out) {
    std::filesystem::path dir = test_temp_dir("ld_surface");
    std::filesystem::create_directories(dir);
    std::string path = (dir / "surface.ppm").string();
    ISO_CHECK(ld_surface_dump(&ld_ctx, path.c_str(), i) >= 0);
    ISO_CHECK(read_ppm(path, out));
    std::remove(path.c_str());
    return true;
}

// Brought up, display buffer 0 shown from a surface cleared to the sky, then the back buffer it
// went to written as a PPM and read back.
inline bool sky_frame(Picture* back) {
    // The game registers its display buffers before the renderer is up.
    ld_set_display_buffer(0, 0, 0, kPitch, 1280, 720);
    ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
    ISO_CHECK(ld_ctx.ready.load() == 1);
    clear_surface(0, kSky);
    uint32_t index = gpu_swapchain_index(ld_ctx.swap_chain);
    uint32_t frames = ld_frame_number();
    ld_flip(0);
    ld_wait_render_idle(ld_ring_write_position());
    ISO_CHECK(ld_frame_number() == frames + 1);
    // A folder of this process's own: cases in other shards write their back buffers at once.
    std::filesystem::path dir = test_temp_dir("ld_back_buffer");
    std::filesystem::create_directories(dir);
    std::string path = (dir / "back_buffer.ppm").string();
    GpuTexture* bb = ld_ctx.back_buffers[index];
    uint32_t w = 0, h = 0;
    gpu_texture_size(bb, &w, &h);
    ISO_CHECK(ld_texture_dump(&ld_ctx, bb, GPU_FORMAT_RGBA8, GPU_STATE_PRESENT, w, h, path.c_str()) > 0);
    ISO_CHECK(read_ppm(path, back));
    std::remove(path.c_str());
    return true;
}

// One more frame of the sky after sky_frame, ended and presented.
inline void sky_flip() {
    clear_surface(0, kSky);
    ld_flip(0);
    ld_wait_render_idle(ld_ring_write_position());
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

inline void run_frame_cases(const std::vector<FrameCase>& cases) {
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
