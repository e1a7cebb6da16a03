#include "live_draw/stage_blur.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "live_draw/context.h"
#include "live_draw/copies.h"
#include "live_draw/draw_targets.h"
#include "live_draw/frame_number.h"
#include "live_draw/gpu_passes.h"
#include "live_draw/list_calls.h"
#include "live_draw/render_thread.h"
#include "live_draw/surfaces.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kColumnShift = 16, kColumnMask = 0x7FFF, kRowMask = 0xFFFF;
constexpr float kUnlimited = 65535.0f;
constexpr uint32_t kFastBilinearVendor = 0x1002;
constexpr uint32_t kFastLoads = 1, kFastBilinear = 2;
constexpr uint32_t kRootTable = 0, kRootConstants = 1;
constexpr uint32_t kTriangle = 3;
constexpr uint32_t kErrorBytes = 512;
constexpr int kFailureReports = 4;

// One triangle over the target from the vertex id.
const char kGuestViewVs[] = "float4 main(uint id : SV_VertexID) : SV_Position {\n"
                            "    float2 uv = float2((id << 1) & 2, id & 2);\n"
                            "    return float4(uv * float2(2, -2) + float2(-1, 1), 0, 1);\n"
                            "}\n";

// A box filter from the host texels under each guest pixel, each weighed by the part of it the
// pixel covers; the common ratios take shortcuts that give the same average.
const char kGuestViewPs[] = R"(
Texture2D src : register(t0);
SamplerState lin : register(s0);
// lim as two scalars: glslang puts a float2 after a scalar 8-byte aligned, HLSL packing 4.
GPU_ROOT_CONSTANTS cbuffer C : register(b0) { float2 ratio; float2 host; float fast; float lim_x; float lim_y; };
float4 box(float2 p) {
    float2 lo = floor(p) * ratio;
    float2 hi = lo + ratio;
    int2 a = int2(floor(lo));
    int2 b = int2(min(ceil(hi) - 1, host - 1));
    float4 sum = float4(0, 0, 0, 0);
    float total = 0;
    for (int y = a.y; y <= b.y; y++) {
        for (int x = a.x; x <= b.x; x++) {
            float w = (min(hi.y, y + 1) - max(lo.y, y)) * (min(hi.x, x + 1) - max(lo.x, x));
            sum += w * src.Load(int3(x, y, 0));
            total += w;
        }
    }
    if (total <= 0) return float4(0, 0, 0, 0);
    return sum / total;
}
float4 loads(float2 g, int n) {
    int2 at = int2(g * n);
    float4 sum = float4(0, 0, 0, 0);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            sum += src.Load(int3(at.x + x, at.y + y, 0));
    return sum / (n * n);
}
float4 tap(float2 at, float2 t) {
    return src.SampleLevel(lin, at * t, 0);
}
float4 main(float4 pos : SV_Position) : SV_Target {
    float2 p = min(floor(pos.xy), float2(lim_x, lim_y)) + 0.5;
    float2 g = floor(p);
    float2 t = 1 / host;
    bool square = ratio.x == ratio.y;
    if (fast < 0.5) return box(p);
    if (fast < 1.5 && square && (ratio.x == 2 || ratio.x == 3 || ratio.x == 4)) return loads(g, (int)ratio.x);
    if (square && ratio.x == 1.5) {
        float2 lo = g * 1.5;
        float2 hi = lo + 1.5;
        float2 a = floor(lo);
        if (a.x + 1 >= host.x || a.y + 1 >= host.y) return box(p);
        float2 w0 = min(hi, a + 1) - max(lo, a);
        float2 w1 = min(hi, a + 2) - max(lo, a + 1);
        int2 i = int2(a);
        float4 sum = src.Load(int3(i.x, i.y, 0)) * (w0.x * w0.y) + src.Load(int3(i.x + 1, i.y, 0)) * (w1.x * w0.y) +
                     src.Load(int3(i.x, i.y + 1, 0)) * (w0.x * w1.y) +
                     src.Load(int3(i.x + 1, i.y + 1, 0)) * (w1.x * w1.y);
        return sum / ((w0.x + w1.x) * (w0.y + w1.y));
    }
    if (square && ratio.x == 2) return tap(g * 2 + 1, t);
    if (square && ratio.x == 4) {
        float2 b = g * 4;
        return (tap(b + float2(1, 1), t) + tap(b + float2(3, 1), t) + tap(b + float2(1, 3), t) +
                tap(b + float2(3, 3), t)) / 4;
    }
    if (square && ratio.x == 3) {
        float2 b = g * 3;
        return (4 * tap(b + float2(1, 1), t) + 2 * tap(b + float2(2.5, 1), t) + 2 * tap(b + float2(1, 2.5), t) +
                tap(b + float2(2.5, 2.5), t)) / 9;
    }
    return box(p);
}
)";

// Made at the first request; a failed build is not tried again.
LdPassPipeline g_pipe{};
bool g_pipe_tried = false, g_pipe_ok = false;
LdStageBlurStats g_stats{};
std::atomic<int> g_failure_reports{0};

bool kernel_edge_on() {
    static const bool on = [] {
        const char* v = env_get("RSX_KERNEL_EDGE");
        return !(v && v[0] == '0');
    }();
    return on;
}

bool build_pipeline(LiveDrawContext* c) {
    g_pipe_tried = true;
    GpuRootSignatureDesc r{};
    r.params[kRootTable] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 1};
    r.params[kRootConstants] = {GPU_ROOT_CONSTANTS, GPU_STAGE_PIXEL, GPU_REG_CBV, 0, 0, LD_GVIEW_CONSTANTS};
    r.param_count = 2;
    r.samplers[0] = {0, 0, GPU_STAGE_PIXEL, GPU_FILTER_LINEAR, GPU_ADDRESS_CLAMP};
    r.sampler_count = 1;
    char error[kErrorBytes] = "";
    uint32_t code = 0;
    g_pipe_ok =
        ld_pass_pipeline_build(c->device, r, kGuestViewVs, kGuestViewPs, &g_pipe, error, sizeof error, &code);
    if (!g_pipe_ok)
        std::fprintf(stderr,
                     "[stage-blur] guest-view pipeline failed hr=0x%08lX %s -- filters sample the scaled "
                     "targets directly\n",
                     static_cast<unsigned long>(code), error);
    return g_pipe_ok;
}

// The view's texture, made again when the surface's texture was replaced; false when it cannot be.
bool view_texture(LiveDrawContext* c, int32_t vi) {
    LiveSurface& v = c->surfaces[vi];
    if (v.guest_view && v.guest_view_source != v.texture) {
        ld_texture_retire(c, v.guest_view);
        v.guest_view = nullptr;
    }
    if (v.guest_view) return true;
    v.guest_view = gpu_texture_create(c->device, v.format, v.width, v.height,
                                      GPU_USAGE_RENDER_TARGET | GPU_USAGE_SAMPLED, GPU_STATE_PS_RESOURCE);
    if (!v.guest_view) {
        g_stats.view_failures++;
        if (report_turn(g_failure_reports, kFailureReports))
            std::fprintf(stderr, "[stage-blur] guest view %ux%u of surface %u could not be created\n",
                         v.width, v.height, static_cast<uint32_t>(vi));
        return false;
    }
    v.guest_view_source = v.texture;
    v.guest_view_serial = 0, v.guest_view_limit = 0;
    ld_list_calls().write_view(c->list, c->staging_views, LD_VIEW_GUEST + static_cast<uint32_t>(vi),
                               {v.guest_view, v.format, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    return true;
}

void draw_view(LiveDrawContext* c, LiveSurface& v, uint32_t place, uint32_t limit) {
    const LdListCalls& calls = ld_list_calls();
    calls.write_view(c->list, c->copy_heap, place, {v.texture, v.format, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    if (v.state != GPU_STATE_PS_RESOURCE)
        calls.transition(c->list, v.texture, v.state, GPU_STATE_PS_RESOURCE);
    calls.transition(c->list, v.guest_view, GPU_STATE_PS_RESOURCE, GPU_STATE_RENDER_TARGET);
    gpu_pass_record(c, LD_PASS_GUEST_VIEW, v.offset, 0, v.width, v.height, v.format == GPU_FORMAT_RGBA16F, 0);
    GuestViewConstants k = ld_gview_constants(v, limit, gview_fast_mode(c));
    calls.set_render_targets(c->list, &v.guest_view, 1, nullptr);
    calls.set_root_signature(c->list, g_pipe.root);
    calls.set_root_table(c->list, kRootTable, c->copy_heap, place);
    calls.set_root_constants(c->list, kRootConstants, &k, LD_GVIEW_CONSTANTS);
    calls.set_pipeline(c->list, ld_pass_pipeline_for(g_pipe, v.format));
    calls.set_viewport(c->list, 0, 0, static_cast<float>(v.width), static_cast<float>(v.height));
    calls.set_scissor(c->list, 0, 0, v.width, v.height);
    calls.set_topology(c->list, GPU_TOPOLOGY_TRIANGLE_LIST);
    calls.draw(c->list, kTriangle, 0);
    if (v.state != GPU_STATE_PS_RESOURCE)
        calls.transition(c->list, v.texture, GPU_STATE_PS_RESOURCE, v.state);
    calls.transition(c->list, v.guest_view, GPU_STATE_RENDER_TARGET, GPU_STATE_PS_RESOURCE);
}

} // namespace

uint32_t ld_kernel_edge_limit(const LiveSurface& v) {
    if (!kernel_edge_on() || v.drawn_mark != ld_frame_number() + 1 || !v.drawn_x || !v.drawn_y) return 0;
    if (v.drawn_x >= v.width && v.drawn_y >= v.height) return 0;
    uint32_t x = std::min(v.drawn_x, v.width) - 1, y = std::min(v.drawn_y, v.height) - 1;
    return LD_EDGE_LIMITED | (x & kColumnMask) << kColumnShift | (y & kRowMask);
}

void ld_note_drawn_extent(LiveSurface& v, uint32_t right, uint32_t bottom) {
    const uint32_t mark = ld_frame_number() + 1;
    if (v.drawn_mark != mark) v.drawn_mark = mark, v.drawn_x = 0, v.drawn_y = 0;
    v.drawn_x = std::max(v.drawn_x, right);
    v.drawn_y = std::max(v.drawn_y, bottom);
}

uint32_t ld_gview_fast_choice(const char* value, uint32_t vendor) {
    if (value && value[0] >= '0' && value[0] <= '2') return static_cast<uint32_t>(value[0] - '0');
    return vendor == kFastBilinearVendor ? kFastBilinear : kFastLoads;
}

uint32_t gview_fast_mode(const LiveDrawContext* c) {
    static const uint32_t mode = ld_gview_fast_choice(env_get("RSX_GVIEW_FAST"), c->adapter.vendor);
    return mode;
}

GuestViewConstants ld_gview_constants(const LiveSurface& v, uint32_t limit, uint32_t fast) {
    GuestViewConstants k{};
    k.host_x = static_cast<float>(v.host_w), k.host_y = static_cast<float>(v.host_h);
    k.ratio_x = k.host_x / static_cast<float>(v.width), k.ratio_y = k.host_y / static_cast<float>(v.height);
    k.fast = static_cast<float>(fast);
    k.lim_x = limit ? static_cast<float>((limit >> kColumnShift) & kColumnMask) : kUnlimited;
    k.lim_y = limit ? static_cast<float>(limit & kRowMask) : kUnlimited;
    return k;
}

uint32_t stage_blur_guest_view(LiveDrawContext* c, int32_t vi) {
    LiveSurface& v = c->surfaces[vi];
    const uint32_t b = ld_kernel_edge_limit(v);
    if (!v.texture || !(v.scale > 1 || (b && v.scale == 1))) return 0;
    if (!v.width || !v.height || !v.host_w || !v.host_h || ld_pass_format_index(v.format) < 0) return 0;
    // The pass needs the renderer's heaps: without them filters read the surface itself.
    if (!c->device || !c->staging_views || !c->copy_heap) return 0;
    if (!g_pipe_tried) build_pipeline(c);
    if (!g_pipe_ok || !view_texture(c, vi)) return 0;
    const uint32_t place_of_view = LD_VIEW_GUEST + static_cast<uint32_t>(vi);
    if (v.guest_view_serial == v.serial && v.guest_view_limit == b) return place_of_view;
    const uint32_t place = ld_copy_view_take(c);
    if (place == UINT32_MAX) return 0;
    draw_view(c, v, place, b);
    g_stats.views_made++;
    v.guest_view_serial = v.serial, v.guest_view_limit = b;
    return place_of_view;
}

uint32_t ld_self_sample_copy(LiveDrawContext* c, int32_t ti) {
    LiveSurface& t = c->surfaces[ti];
    if (!t.texture || !c->device || !c->staging_views) return 0;
    // A snapshot of an earlier texture of the slot has another size: made again.
    if (t.snapshot && t.snapshot_source != t.texture) {
        ld_texture_retire(c, t.snapshot);
        t.snapshot = nullptr;
    }
    const LdListCalls& calls = ld_list_calls();
    const bool existed = t.snapshot != nullptr;
    if (!existed) {
        t.snapshot = gpu_texture_create(c->device, t.format, t.host_w, t.host_h, GPU_USAGE_SAMPLED,
                                        GPU_STATE_COPY_DST);
        if (!t.snapshot) return 0;
        t.snapshot_source = t.texture;
        calls.write_view(c->list, c->staging_views, LD_VIEW_SELF_SAMPLE + static_cast<uint32_t>(ti),
                         {t.snapshot, t.format, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    }
    gpu_pass_record(c, LD_PASS_SELF_SAMPLE, t.offset, 0, t.host_w, t.host_h, t.format == GPU_FORMAT_RGBA16F, 0);
    calls.transition(c->list, t.texture, t.state, GPU_STATE_COPY_SRC);
    if (existed) calls.transition(c->list, t.snapshot, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_DST);
    calls.copy_texture(c->list, t.snapshot, t.texture);
    calls.transition(c->list, t.texture, GPU_STATE_COPY_SRC, t.state);
    calls.transition(c->list, t.snapshot, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
    g_stats.snapshots++;
    return LD_VIEW_SELF_SAMPLE + static_cast<uint32_t>(ti);
}

LdStageBlurStats ld_stage_blur_stats() {
    return g_stats;
}
