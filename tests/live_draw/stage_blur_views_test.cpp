// Guest-size views drawn on the host's GPU back end and read back: the box filter and its
// shortcuts against a CPU box filter, the drawn edge repeated past a partly drawn surface, a
// half-texel tap through the view, the views a filter is bound to and the snapshot of a target.
// Each view is sampled through a shader-visible view table, which Wine's Direct3D 12 refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame_helpers.h"
#include "live_draw/draw_targets.h"
#include "live_draw/recording.h"
#include "live_draw/scene_rules.h"
#include "live_draw/stage_blur.h"
#include "live_draw/surfaces.h"
#include "texture_units.h"

namespace {

constexpr uint32_t kBlurSource = 0x600000, kBlurTarget = 0xA00000;
constexpr uint32_t kTexelBytes = 4;
constexpr uint32_t kA8R8G8B8 = 0x85;
constexpr uint32_t kWaitMs = 60000;

// Host texels of a surface, RGBA8 bytes row after row.
struct Texels {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> bytes;
    uint8_t at(uint32_t x, uint32_t y, uint32_t channel) const {
        return bytes[(static_cast<size_t>(y) * w + x) * kTexelBytes + channel];
    }
};

Texels noise(uint32_t w, uint32_t h, uint32_t seed) {
    Texels t{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * kTexelBytes)};
    std::mt19937 random(seed);
    for (uint8_t& b : t.bytes)
        b = static_cast<uint8_t>(random());
    return t;
}

// `record` on a list of the test's own, once the renderer's work is done; the renderer records again after.
bool on_own_list(const std::function<void(GpuCommandList*)>& record) {
    ISO_CHECK(ld_submit_frame(&ld_ctx, LD_SUBMIT_READBACK));
    ld_direct_enter();
    GpuCommandList* list = gpu_list_create(ld_ctx.device, 1);
    GpuFence* fence = gpu_fence_create(ld_ctx.device, 0);
    bool ok = list && fence && gpu_list_reset(list, 0);
    if (ok) {
        record(list);
        ok = gpu_list_close(list) && gpu_list_execute(ld_ctx.device, list) &&
             gpu_fence_signal(ld_ctx.device, fence, 1) && gpu_fence_wait(fence, 1, kWaitMs) == GPU_WAIT_DONE;
    }
    gpu_fence_destroy(fence);
    gpu_list_destroy(list);
    ld_direct_leave();
    ld_begin_recording(&ld_ctx);
    return ok;
}

// Surface `i`'s host texels replaced by `t`, as a write to it.
bool fill_surface(int32_t i, const Texels& t) {
    LiveSurface& s = ld_ctx.surfaces[i];
    ISO_CHECK(s.host_w == t.w && s.host_h == t.h);
    const uint32_t pitch =
        (t.w * kTexelBytes + GPU_ROW_PITCH_ALIGN - 1) / GPU_ROW_PITCH_ALIGN * GPU_ROW_PITCH_ALIGN;
    void* mapped = nullptr;
    GpuBuffer* upload = gpu_buffer_create(ld_ctx.device, GPU_HEAP_UPLOAD, uint64_t{pitch} * t.h, &mapped);
    ISO_CHECK(upload);
    for (uint32_t y = 0; y < t.h; y++)
        std::memcpy(static_cast<uint8_t*>(mapped) + static_cast<size_t>(y) * pitch,
                    &t.bytes[static_cast<size_t>(y) * t.w * kTexelBytes], t.w * kTexelBytes);
    bool ok = on_own_list([&](GpuCommandList* list) {
        gpu_transition(list, s.texture, s.state, GPU_STATE_COPY_DST);
        gpu_copy_buffer_to_texture(list, upload, 0, pitch, s.texture);
        gpu_transition(list, s.texture, GPU_STATE_COPY_DST, s.state);
    });
    gpu_buffer_destroy(upload);
    ld_surface_note_content(&ld_ctx, i, LD_CONTENT_COPIED);
    return ok;
}

bool texture_picture(GpuTexture* texture, GpuState state, uint32_t w, uint32_t h, Picture* out) {
    std::filesystem::path dir = test_temp_dir("ld_stage_blur");
    std::filesystem::create_directories(dir);
    std::string path = (dir / "view.ppm").string();
    ISO_CHECK(ld_texture_dump(&ld_ctx, texture, GPU_FORMAT_RGBA8, state, w, h, path.c_str()) >= 0);
    ISO_CHECK(read_ppm(path, out));
    std::remove(path.c_str());
    return true;
}

// The guest view of surface `i` read back.
bool view_picture(int32_t i, Picture* out) {
    const LiveSurface& s = ld_ctx.surfaces[i];
    return texture_picture(s.guest_view, GPU_STATE_PS_RESOURCE, s.width, s.height, out);
}

// The box filter of guest pixel (gx, gy) over host texels at `ratio`, as 0xRRGGBB.
uint32_t box_reference(const Texels& t, float ratio_x, float ratio_y, uint32_t gx, uint32_t gy) {
    const double lo_x = gx * static_cast<double>(ratio_x), lo_y = gy * static_cast<double>(ratio_y);
    const double hi_x = lo_x + ratio_x, hi_y = lo_y + ratio_y;
    const auto ax = static_cast<uint32_t>(std::floor(lo_x)), ay = static_cast<uint32_t>(std::floor(lo_y));
    const auto bx = std::min(static_cast<uint32_t>(std::ceil(hi_x)) - 1, t.w - 1);
    const auto by = std::min(static_cast<uint32_t>(std::ceil(hi_y)) - 1, t.h - 1);
    uint32_t rgb = 0;
    for (uint32_t channel = 0; channel < 3; channel++) {
        double sum = 0, total = 0;
        for (uint32_t y = ay; y <= by; y++)
            for (uint32_t x = ax; x <= bx; x++) {
                double w = (std::min(hi_y, y + 1.0) - std::max(lo_y, static_cast<double>(y))) *
                           (std::min(hi_x, x + 1.0) - std::max(lo_x, static_cast<double>(x)));
                sum += w * t.at(x, y, channel), total += w;
            }
        rgb = rgb << 8 | static_cast<uint32_t>(std::lround(total > 0 ? sum / total : 0));
    }
    return rgb;
}

int channel_distance(uint32_t a, uint32_t b) {
    int d = 0;
    for (int shift : {16, 8, 0})
        d = std::max(d,
                     std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return d;
}

Env blur_env(Env extra) {
    Env env = with({{"RSX_SMALL_TARGETS_NATIVE", "0"}});
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Every ratio under every shortcut setting gives the box filter's average.
TEST(LdStageBlurViews, GuestViewsAreTheBoxFilter) {
    constexpr uint32_t kW = 40, kH = 24;
    for (const char* fast : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("RSX_GVIEW_FAST=") + fast);
        RUN_ISOLATED((blur_env({{"RSX_GVIEW_FAST", fast}})), [] {
            ISO_CHECK(ld_init(0, 320, 180, nullptr, nullptr) == 0);
            uint32_t seed = 1;
            for (float ratio : {1.25f, 1.5f, 2.0f, 3.0f, 4.0f}) {
                ld_ctx.scale = ratio;
                int32_t i =
                    ld_surface_get(&ld_ctx, 0, kBlurSource + seed * 0x100000, kW, kH, GPU_FORMAT_RGBA8);
                ISO_CHECK(i >= 0 && ld_ctx.surfaces[i].scale == ratio);
                const LiveSurface& s = ld_ctx.surfaces[i];
                Texels t = noise(s.host_w, s.host_h, seed++);
                ISO_CHECK(fill_surface(i, t));
                ISO_CHECK(stage_blur_guest_view(&ld_ctx, i) == LD_VIEW_GUEST + static_cast<uint32_t>(i));
                Picture p;
                ISO_CHECK(view_picture(i, &p) && p.w == kW && p.h == kH);
                int worst = 0;
                for (uint32_t y = 0; y < kH; y++)
                    for (uint32_t x = 0; x < kW; x++)
                        worst = std::max(worst,
                                         channel_distance(p.at(x, y), box_reference(t, ratio, ratio, x, y)));
                if (worst > 1)
                    std::fprintf(stderr, "ratio %g: off by %d\n", static_cast<double>(ratio), worst);
                ISO_CHECK(worst <= 1);
            }
            return true;
        });
    }
}

// A filter reading one surface twice without a write between downsamples once; a write, or a
// new edge limit, draws the view again.
TEST(LdStageBlurViews, OneDownsampleUntilTheSurfaceChanges) {
    RUN_ISOLATED((blur_env({{"PS3_INTERNAL_RES", "2"}})), [] {
        ISO_CHECK(ld_init(0, 320, 180, nullptr, nullptr) == 0);
        int32_t i = ld_surface_get(&ld_ctx, 0, kBlurSource, 64, 32, GPU_FORMAT_RGBA8);
        ISO_CHECK(i >= 0 && ld_ctx.surfaces[i].scale == 2);
        const uint32_t place = LD_VIEW_GUEST + static_cast<uint32_t>(i);
        ISO_CHECK(stage_blur_guest_view(&ld_ctx, i) == place);
        ISO_CHECK(stage_blur_guest_view(&ld_ctx, i) == place);
        ISO_CHECK(ld_stage_blur_stats().views_made == 1);
        ld_surface_note_content(&ld_ctx, i, LD_CONTENT_CLEARED);
        ISO_CHECK(stage_blur_guest_view(&ld_ctx, i) == place && ld_stage_blur_stats().views_made == 2);
        ld_note_drawn_extent(ld_ctx.surfaces[i], 32, 32);
        ISO_CHECK(stage_blur_guest_view(&ld_ctx, i) == place && ld_stage_blur_stats().views_made == 3);
        ISO_CHECK(stage_blur_guest_view(&ld_ctx, i) == place && ld_stage_blur_stats().views_made == 3);
        // Other formats have no view.
        int32_t f = ld_surface_get(&ld_ctx, 0, kBlurTarget, 64, 32, GPU_FORMAT_R32F);
        ISO_CHECK(f >= 0 && ld_ctx.surfaces[f].scale == 2);
        ISO_CHECK(stage_blur_guest_view(&ld_ctx, f) == 0 && ld_stage_blur_stats().views_made == 3);
        return true;
    });
}

// At scale 1 a surface drawn only to column 639 of 1280: its view repeats column 639 beyond it.
TEST(LdStageBlurViews, PartlyDrawnSurfaceRepeatsItsEdge) {
    constexpr uint32_t kW = 1280, kH = 8, kLastColumn = 639;
    RUN_ISOLATED((blur_env({})), [&] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        int32_t i = ld_surface_get(&ld_ctx, 0, kBlurSource, kW, kH, GPU_FORMAT_RGBA8);
        ISO_CHECK(i >= 0 && ld_ctx.surfaces[i].scale == 1);
        Texels t = noise(kW, kH, 7);
        ISO_CHECK(fill_surface(i, t));
        ISO_CHECK(stage_blur_guest_view(&ld_ctx, i) == 0); // drawn whole (nothing this frame): as is
        ld_note_drawn_extent(ld_ctx.surfaces[i], kLastColumn + 1, kH);
        ISO_CHECK(ld_gview_constants(ld_ctx.surfaces[i], ld_kernel_edge_limit(ld_ctx.surfaces[i]), 1).lim_x ==
                  static_cast<float>(kLastColumn));
        ISO_CHECK(stage_blur_guest_view(&ld_ctx, i) == LD_VIEW_GUEST + static_cast<uint32_t>(i));
        Picture p;
        ISO_CHECK(view_picture(i, &p));
        for (uint32_t y = 0; y < kH; y++)
            for (uint32_t x = 0; x < kW; x++)
                if (p.at(x, y) != box_reference(t, 1, 1, std::min(x, kLastColumn), y)) {
                    std::fprintf(stderr, "%u,%u reads %06X\n", x, y, p.at(x, y));
                    return false;
                }
        return true;
    });
}

// A filter unit bound to the view, or to the surface itself, with the note saying which.
TEST(LdStageBlurViews, FilterUnitsReadTheViewsMade) {
    struct Case {
        const char* name;
        Env env;
        const char* note;
        bool view;
    } cases[] = {
        {"scale 2", {{"PS3_INTERNAL_RES", "2"}}, "guest-size view", true},
        {"scale 1, drawn in part", {}, "guest-size view", true},
        {"scale 1, RSX_KERNEL_EDGE=0", {{"RSX_KERNEL_EDGE", "0"}}, "as is", false},
        {"scale 2, RSX_KERNEL_EDGE=0",
         {{"RSX_KERNEL_EDGE", "0"}, {"PS3_INTERNAL_RES", "2"}},
         "guest-size view",
         true},
        {"scale 2, stage blur off",
         {{"PS3_STAGE_BLUR", "0"}, {"PS3_INTERNAL_RES", "2"}},
         "one tap \\(stage blur off\\)",
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string line = std::string("into 0xA00000 64x32: ") + k.note + "\n";
        RUN_ISOLATED_MATCHING((blur_env(k.env)), line, [&] {
            ISO_CHECK(ld_init(0, 320, 180, nullptr, nullptr) == 0);
            int32_t v = ld_surface_get(&ld_ctx, 0, kBlurSource, 64, 32, GPU_FORMAT_RGBA8);
            int32_t w = ld_surface_get(&ld_ctx, 0, kBlurTarget, 64, 32, GPU_FORMAT_RGBA8);
            ISO_CHECK(v >= 0 && w >= 0);
            ld_note_drawn_extent(ld_ctx.surfaces[v], 32, 32);
            set_unit(2, kBlurSource, kA8R8G8B8, 64, 32);
            uint32_t srv[LD_UNITS] = {};
            srv[2] = LD_VIEW_SURFACE + static_cast<uint32_t>(v);
            ISO_CHECK(ld_filter_reads(&ld_scene_rules, &ld_ctx, &ld_rsx_state, w, 1u << 2, 0x5EED, srv));
            const uint32_t want = k.view ? LD_VIEW_GUEST + static_cast<uint32_t>(v) : LD_VIEW_SURFACE + v;
            ISO_CHECK(srv[2] == want);
            return true;
        });
    }
}

// A tap between two guest texels (half a texel off) through the view reads the drawn edge where
// the surface was drawn only in part; without the edge limit it mixes in what lies beyond.
TEST(LdStageBlurViews, HalfTexelTapThroughTheView) {
    constexpr uint32_t kW = 64, kH = 16, kDrawn = 32;
    constexpr uint32_t kDrawnRgb = 0xC04020, kBeyondRgb = 0x20A0E0, kMixedRgb = 0x707080;
    struct Case {
        const char* name;
        Env env;
        uint32_t at_edge, beyond;
    } cases[] = {
        {"edge limit", {}, kDrawnRgb, kDrawnRgb},
        {"RSX_KERNEL_EDGE=0", {{"RSX_KERNEL_EDGE", "0"}}, kMixedRgb, kBeyondRgb},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Env env = k.env;
        env.push_back({"PS3_INTERNAL_RES", "2"});
        RUN_ISOLATED((blur_env(env)), [&] {
            ISO_CHECK(ld_init(0, 320, 180, nullptr, nullptr) == 0);
            int32_t i = ld_surface_get(&ld_ctx, 0, kBlurSource, kW, kH, GPU_FORMAT_RGBA8);
            ISO_CHECK(i >= 0 && ld_ctx.surfaces[i].scale == 2);
            const LiveSurface& s = ld_ctx.surfaces[i];
            // This frame's draw covers the left half; the right half holds an older picture.
            Texels t{s.host_w, s.host_h,
                     std::vector<uint8_t>(static_cast<size_t>(s.host_w) * s.host_h * kTexelBytes)};
            for (uint32_t y = 0; y < t.h; y++)
                for (uint32_t x = 0; x < t.w; x++) {
                    uint32_t rgb = x < kDrawn * 2 ? kDrawnRgb : kBeyondRgb;
                    uint8_t* p = &t.bytes[(static_cast<size_t>(y) * t.w + x) * kTexelBytes];
                    p[0] = rgb >> 16 & 0xFF, p[1] = rgb >> 8 & 0xFF, p[2] = rgb & 0xFF, p[3] = 0xFF;
                }
            ISO_CHECK(fill_surface(i, t));
            ld_note_drawn_extent(ld_ctx.surfaces[i], kDrawn, kH);
            ISO_CHECK(stage_blur_guest_view(&ld_ctx, i) == LD_VIEW_GUEST + static_cast<uint32_t>(i));
            // The filter: the view drawn half a texel to the left with linear sampling.
            GpuTexture* out =
                gpu_texture_create(ld_ctx.device, GPU_FORMAT_RGBA8, kW, kH,
                                   GPU_USAGE_RENDER_TARGET | GPU_USAGE_SAMPLED, GPU_STATE_RENDER_TARGET);
            GpuViewHeap* heap = gpu_view_heap_create(ld_ctx.device, 1);
            ISO_CHECK(out && heap && ld_ctx.copy.root);
            gpu_write_view(heap, 0, {s.guest_view, GPU_FORMAT_RGBA8, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
            bool drawn = on_own_list([&](GpuCommandList* list) {
                gpu_set_render_targets(list, out, nullptr);
                gpu_set_root_signature(list, ld_ctx.copy.root);
                gpu_set_root_table(list, 0, heap, 0);
                gpu_set_pipeline(list, ld_ctx.copy.pipeline[0]);
                gpu_set_viewport(list, -0.5f, 0, kW, kH);
                gpu_set_scissor(list, 0, 0, kW, kH);
                gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_LIST);
                gpu_draw(list, 3, 0);
            });
            Picture p;
            bool read = drawn && texture_picture(out, GPU_STATE_RENDER_TARGET, kW, kH, &p);
            gpu_view_heap_destroy(heap);
            gpu_texture_destroy(out);
            ISO_CHECK(read);
            // Pixel 31 reads between guest texels 31 and 32, pixel 40 past the drawn part.
            std::fprintf(stderr, "edge %06X beyond %06X\n", p.at(kDrawn - 1, 4), p.at(40, 4));
            ISO_CHECK(channel_distance(p.at(kDrawn - 2, 4), kDrawnRgb) <= 1);
            ISO_CHECK(channel_distance(p.at(kDrawn - 1, 4), k.at_edge) <= 1);
            ISO_CHECK(channel_distance(p.at(40, 4), k.beyond) <= 1);
            return true;
        });
    }
}

// A draw sampling its own target reads a copy of it made as the draw is bound.
TEST(LdStageBlurViews, SelfSampleSnapshotCopiesTheTarget) {
    RUN_ISOLATED((blur_env({{"PS3_INTERNAL_RES", "2"}})), [] {
        ISO_CHECK(ld_init(0, 320, 180, nullptr, nullptr) == 0);
        int32_t i = ld_surface_get(&ld_ctx, 0, kBlurSource, 32, 16, GPU_FORMAT_RGBA8);
        ISO_CHECK(i >= 0);
        const LiveSurface& s = ld_ctx.surfaces[i];
        for (uint32_t seed : {3u, 4u}) {
            Texels t = noise(s.host_w, s.host_h, seed);
            ISO_CHECK(fill_surface(i, t));
            ISO_CHECK(ld_self_sample_copy(&ld_ctx, i) == LD_VIEW_SELF_SAMPLE + static_cast<uint32_t>(i));
            Picture p;
            ISO_CHECK(texture_picture(s.snapshot, GPU_STATE_PS_RESOURCE, s.host_w, s.host_h, &p));
            for (uint32_t y = 0; y < s.host_h; y++)
                for (uint32_t x = 0; x < s.host_w; x++)
                    ISO_CHECK(p.at(x, y) == box_reference(t, 1, 1, x, y));
        }
        ISO_CHECK(ld_stage_blur_stats().snapshots == 2);
        return true;
    });
}

} // namespace
