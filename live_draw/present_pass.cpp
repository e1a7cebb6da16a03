/*
 * Puts the finished picture into the window's back buffer, by a plain copy when size and format
 * already match and otherwise by drawing one triangle with a scaling shader. The picture mode
 * gives a placement (the full scaled rectangle and its visible part), and the placement gives the
 * number of shader taps per target pixel. The pipeline is made once and used for each drawn frame;
 * if it could not be made, only the copy remains. Both textures arrive in copy states and are left
 * in them.
 */
#include "live_draw/present_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "live_draw/context.h"
#include "live_draw/gpu_passes.h"
#include "live_draw/text_match.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kModeChars = 15;
constexpr uint32_t kMaxTaps = 4;
constexpr double kTapSlack = 0.99, kRatioSlack = 1.01;
constexpr uint32_t kPresentConstants = 4;
constexpr uint32_t kErrorBytes = 512;
constexpr uint32_t kTriangle = 3;
constexpr float kBlack[4] = {0, 0, 0, 1};

struct ModeName {
    const char* value;
    LdPictureMode mode;
};
// Several spellings lead to one mode; a value not listed here becomes fit.
constexpr ModeName kModes[] = {
    {"fill", LD_PICTURE_FILL},       {"zoom", LD_PICTURE_FILL}, {"1", LD_PICTURE_FILL},
    {"stretch", LD_PICTURE_STRETCH}, {"2", LD_PICTURE_STRETCH}, {"4:3", LD_PICTURE_4_3},
    {"43", LD_PICTURE_4_3},          {"4x3", LD_PICTURE_4_3},   {"3", LD_PICTURE_4_3},
};

} // namespace

// One triangle over the target; uv 0..1 across it.
const char ld_full_screen_vs[] = R"(
struct VsOut {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
};
VsOut main(uint id : SV_VertexID) {
    VsOut o;
    o.uv = float2((id << 1) & 2, id & 2);
    o.pos = float4(o.uv.x * 2 - 1, 1 - o.uv.y * 2, 0, 1);
    return o;
}
)";

namespace {

// `k.xy` is the step between taps in uv, `k.z` the taps per axis and `k.w` the exact flag. The
// exact branches let the linear filter do the averaging: a sample on a corner between texels is
// the mean of four. So 2x2 takes one sample and 4x4 takes four, while 3x3 takes four that cover 4,
// 2, 2 and 1 texels, hence the weights and the division by 9. The last branch averages an n by n
// grid centred on the pixel.
const char kPresentPs[] = R"(
Texture2D picture : register(t0);
SamplerState smp : register(s0);
GPU_ROOT_CONSTANTS cbuffer Present : register(b0) { float4 k; };
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
    float2 step = k.xy;
    float taps = k.z;
    float exact = k.w;
    float3 c = float3(0, 0, 0);
    if (taps < 2 || (exact > 0.5 && taps == 2)) {
        c = picture.SampleLevel(smp, uv, 0).rgb;
    } else if (exact > 0.5 && taps == 4) {
        c = (picture.SampleLevel(smp, uv + step * float2(-1, -1), 0).rgb +
             picture.SampleLevel(smp, uv + step * float2(1, -1), 0).rgb +
             picture.SampleLevel(smp, uv + step * float2(-1, 1), 0).rgb +
             picture.SampleLevel(smp, uv + step * float2(1, 1), 0).rgb) / 4;
    } else if (exact > 0.5 && taps == 3) {
        c = (4 * picture.SampleLevel(smp, uv + step * float2(-0.5, -0.5), 0).rgb +
             2 * picture.SampleLevel(smp, uv + step * float2(1, -0.5), 0).rgb +
             2 * picture.SampleLevel(smp, uv + step * float2(-0.5, 1), 0).rgb +
             picture.SampleLevel(smp, uv + step * float2(1, 1), 0).rgb) / 9;
    } else {
        int n = (int)taps;
        float2 first = uv - 0.5 * (taps - 1) * step;
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                c += picture.SampleLevel(smp, first + step * float2(x, y), 0).rgb;
        c /= (float)(n * n);
    }
    return float4(c, 1);
}
)";

LdPictureMode g_mode_read = LD_PICTURE_FIT;
bool g_mode_known = false;
// -1 and 0 match no real mode or tap count, so the first frame that gets to each message prints
// it.
int32_t g_mode_reported = -1;
uint32_t g_taps_reported = 0;

} // namespace

// The environment is read on the first call only; later changes to the variable are not seen.
LdPictureMode ld_picture_mode_setting() {
    if (!g_mode_known) {
        g_mode_read = ld_picture_mode(env_get("PS3_PICTURE"));
        g_mode_known = true;
    }
    return g_mode_read;
}

namespace {

bool present_fast(const LiveDrawContext&) {
    // Vendor ids are not known on this seam: on only when asked for.
    const char* v = env_get("RSX_PRESENT_FAST");
    // Unset, empty or beginning with 0 means off.
    return v && *v && v[0] != '0';
}

const char* scaler_text(uint32_t taps, bool point) {
    switch (taps) {
    case 2:
        return "downscale, 2x2 taps";
    case 3:
        return "downscale, 3x3 taps";
    case 4:
        return "downscale, 4x4 taps";
    default:
        return point ? "point" : "bilinear";
    }
}

} // namespace

LdPictureMode ld_picture_mode(const char* value) {
    if (!value) return LD_PICTURE_FIT;
    char low[kModeChars + 1] = "";
    // Copies at most 15 characters into 16 zeroed bytes, so the text stays terminated. A longer
    // value is cut, and as the longest name has 7 letters it cannot match by being cut.
    std::strncpy(low, value, kModeChars);
    for (const ModeName& m : kModes)
        if (ld_text_is(low, m.value)) return m.mode;
    return LD_PICTURE_FIT;
}

const char* ld_picture_mode_name(LdPictureMode mode) {
    switch (mode) {
    case LD_PICTURE_FILL:
        return "fill";
    case LD_PICTURE_STRETCH:
        return "stretch";
    case LD_PICTURE_4_3:
        return "4:3";
    default:
        return "fit";
    }
}

LdPlacement ld_place_picture(LdPictureMode mode, uint32_t window_w, uint32_t window_h, uint32_t w, uint32_t h,
                             uint32_t rw, uint32_t rh) {
    float W = static_cast<float>(window_w), H = static_cast<float>(window_h);
    // A missing picture size falls back to the texture's and then to the window's, so that an
    // empty texture does not lead to a division by zero below.
    if (w == 0) w = rw;
    if (h == 0) h = rh;
    if (w == 0 || h == 0) w = window_w, h = window_h;
    float pw = static_cast<float>(w), ph = static_cast<float>(h);
    LdPlacement p{};
    // Turns the visible rectangle into whole pixels inside the window: the near edges are cut
    // down, the far edges rounded to nearest.
    auto clip = [&](float x0, float y0, float x1, float y1) {
        p.left = std::max(0, static_cast<int32_t>(x0));
        p.top = std::max(0, static_cast<int32_t>(y0));
        p.right = std::min(static_cast<int32_t>(window_w), static_cast<int32_t>(std::trunc(x1 + 0.5f)));
        p.bottom = std::min(static_cast<int32_t>(window_h), static_cast<int32_t>(std::trunc(y1 + 0.5f)));
    };
    // Only a picture wider than 4:3 is narrowed; others in this mode take the fit branch at the
    // end.
    if (mode == LD_PICTURE_4_3 && 3 * pw > 4 * ph + 0.5f) {
        // The 4:3 width for this height. For 1280x720 in a 1920x1080 window it is 960, the scale
        // is 1.5 and the whole picture is 1920x1080 at 0,0, but only 240 to 1680 across is
        // visible. The picture keeps its shape and its sides are cut off.
        float narrow = static_cast<float>((4 * h + 1) / 3);
        float s = std::min(W / narrow, H / ph);
        p.w = s * pw, p.h = s * ph;
        float x0 = std::trunc((W - s * narrow) / 2);
        p.y = std::trunc((H - p.h) / 2);
        p.x = x0 - std::trunc((p.w - s * narrow) / 2);
        clip(x0, p.y, x0 + s * narrow, p.y + p.h);
    } else if (mode == LD_PICTURE_FILL) {
        // The larger ratio fills the window and lets the rest hang over evenly: 1280x720 in
        // 1280x1440 scales by 2 to 2560x1440 and starts at x = -640.
        float s = std::max(W / pw, H / ph);
        p.w = s * pw, p.h = s * ph;
        p.x = -std::trunc((p.w - W) / 2 + 0.5f);
        p.y = -std::trunc((p.h - H) / 2 + 0.5f);
        p.left = p.top = 0, p.right = static_cast<int32_t>(window_w),
        p.bottom = static_cast<int32_t>(window_h);
    } else if (mode == LD_PICTURE_STRETCH) {
        p.w = W, p.h = H;
        p.left = p.top = 0, p.right = static_cast<int32_t>(window_w),
        p.bottom = static_cast<int32_t>(window_h);
    } else {
        // The smaller ratio shows the whole picture with bars: 1280x720 in 1920x1200 scales by 1.5
        // to 1920x1080 and starts at y = 60.
        float s = std::min(W / pw, H / ph);
        p.w = s * pw, p.h = s * ph;
        p.x = std::trunc((W - p.w) / 2);
        p.y = std::trunc((H - p.h) / 2);
        clip(p.x, p.y, p.x + p.w, p.y + p.h);
    }
    // False means part of the window stays uncovered, and ld_present_picture then clears it to
    // black.
    p.covers = p.left <= 0 && p.top <= 0 && p.right + 0.5f >= W && p.bottom + 0.5f >= H;
    return p;
}

LdScaler ld_choose_scaler(const LdPlacement& p, uint32_t rw, uint32_t rh, bool point_filter, bool fast) {
    LdScaler s{1, false, {0, 0}};
    // Texture pixels per target pixel; above 1 the picture is being shrunk.
    double rx = p.w > 0 ? rw / p.w : 1, ry = p.h > 0 ? rh / p.h : 1;
    double most = std::max(rx, ry);
    // Rounds the larger ratio up, with slack for float error: 1.5 and 2.0 give 2 taps, 2.02 gives
    // 3, 6 is capped at 4, and 1.005 stays at 1. Point filtering also stays at 1 tap, so the exact
    // shader branches, which need the linear filter, are not used with it.
    if (!point_filter && most > kRatioSlack)
        s.taps = std::min(static_cast<uint32_t>(std::trunc(most + kTapSlack)), kMaxTaps);
    // The exact branches need samples to land on texel corners, which takes a ratio equal to the
    // tap count on both axes and a placement on whole pixels, such as 3840x2160 drawn at
    // 1920x1080.
    s.exact = s.taps > 1 && fast && rx == s.taps && ry == s.taps && p.x == std::trunc(p.x) &&
              p.y == std::trunc(p.y);
    // One target pixel divided by the taps, in uv: 1920 wide with 2 taps gives 1/3840.
    s.tap_step[0] = p.w > 0 ? 1.0f / (p.w * s.taps) : 0;
    s.tap_step[1] = p.h > 0 ? 1.0f / (p.h * s.taps) : 0;
    return s;
}

bool ld_present_pipeline_init(LiveDrawContext* c) {
    GpuRootSignatureDesc r{};
    // The positions of these two parameters are the indices that ld_present_picture binds: 0 for
    // the texture table, 1 for the constants.
    r.params[0] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 1};
    r.params[1] = {GPU_ROOT_CONSTANTS, GPU_STAGE_PIXEL, GPU_REG_CBV, 0, 0, kPresentConstants};
    r.param_count = 2;
    // The filter is fixed here, when the root signature is made.
    r.samplers[0] = {0, 0, GPU_STAGE_PIXEL, c->point_filter ? GPU_FILTER_POINT : GPU_FILTER_LINEAR,
                     GPU_ADDRESS_CLAMP};
    r.sampler_count = 1;
    char error[kErrorBytes] = "";
    c->present_root = gpu_root_signature_create(c->device, r, error, sizeof error);
    if (c->present_root) {
        c->present_vs = gpu_compile_hlsl(c->device, ld_full_screen_vs, GPU_STAGE_VERTEX, c->present_root,
                                         error, sizeof error);
        if (c->present_vs)
            c->present_ps = gpu_compile_hlsl(c->device, kPresentPs, GPU_STAGE_PIXEL, c->present_root, error,
                                             sizeof error);
        if (!c->present_vs || !c->present_ps) {
            std::fprintf(stderr, "[display] present shader compile failed: %s\n", error[0] ? error : "?");
            return false;
        }
    }
    uint32_t code = 0;
    if (c->present_root) {
        GpuPipelineDesc d{};
        d.root = c->present_root, d.vs = c->present_vs, d.ps = c->present_ps;
        d.topology_class = GPU_CLASS_TRIANGLE;
        d.blend.write_mask = 15;
        d.cull = GPU_CULL_NONE;
        d.color_format = GPU_FORMAT_RGBA8;
        c->present_pipeline = gpu_pipeline_create(c->device, d, &code);
    }
    // One view slot per back buffer; ld_present_picture writes the slot of the buffer it draws to,
    // so its `back_index` must stay below this count.
    if (c->present_pipeline) c->present_heap = gpu_view_heap_create(c->device, LD_BACK_BUFFERS);
    // A null heap stands for a failure in any earlier step too. The pipeline is dropped with it,
    // so that ld_present_picture falls back to the copy.
    if (!c->present_heap) {
        std::fprintf(stderr, "[display] present pipeline failed hr=0x%08lX; unscaled copy only\n",
                     static_cast<unsigned long>(code));
        gpu_pipeline_destroy(c->present_pipeline);
        c->present_pipeline = nullptr;
        return false;
    }
    return true;
}

void ld_present_picture(LiveDrawContext* c, LdPictureMode mode, GpuTexture* back, uint32_t back_index,
                        GpuTexture* picture, GpuFormat format, uint32_t w, uint32_t h) {
    uint32_t W = 0, H = 0, rw = 0, rh = 0;
    gpu_texture_size(back, &W, &H);
    gpu_texture_size(picture, &rw, &rh);
    gpu_pass_record(c, LD_PASS_PRESENT, 0, 0, W, H, 0, 0);
    LdPlacement p = ld_place_picture(mode, W, H, w, h, rw, rh);
    // Printed when the mode differs from the last one reported; a new window size alone does not
    // print it again.
    if (g_mode_reported != static_cast<int32_t>(mode)) {
        g_mode_reported = static_cast<int32_t>(mode);
        std::fprintf(
            stderr,
            "[display] picture %s (PS3_PICTURE): %llux%u window, picture %.0fx%.0f at %.0f,%.0f, visible "
            "%ld,%ld..%ld,%ld\n",
            ld_picture_mode_name(mode), static_cast<unsigned long long>(W), H, p.w, p.h, p.x, p.y,
            static_cast<long>(p.left), static_cast<long>(p.top), static_cast<long>(p.right),
            static_cast<long>(p.bottom));
    }
    // A draw would change nothing here: same format, same size, no offset and no bars.
    bool fits = format == GPU_FORMAT_RGBA8 && rw == W && rh == H && p.x == 0 && p.y == 0 && p.w == W &&
                p.h == H && p.covers;
    if (w == 0 || h == 0 || !c->present_pipeline || !c->present_heap || fits) {
        // Without a pipeline a picture of another size or format is shown as far as a copy can.
        if (format != GPU_FORMAT_RGBA8) return;
        // Limited to the smaller of both sizes, so a larger picture is cropped at the right and
        // bottom.
        gpu_copy_texture_box(c->list, back, picture, 0, 0, std::min(rw, W), std::min(rh, H));
        return;
    }
    // The copy above relies on the states both textures arrive in; drawing needs others, and the
    // end of the function puts the first ones back.
    gpu_transition(c->list, picture, GPU_STATE_COPY_SRC, GPU_STATE_PS_RESOURCE);
    gpu_transition(c->list, back, GPU_STATE_COPY_DST, GPU_STATE_RENDER_TARGET);
    gpu_write_view(c->present_heap, back_index, {picture, format, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    if (!p.covers) gpu_clear_rtv(c->list, back, kBlack);
    gpu_set_render_targets(c->list, back, nullptr);
    gpu_set_root_signature(c->list, c->present_root);
    gpu_set_root_table(c->list, 0, c->present_heap, back_index);
    LdScaler s = ld_choose_scaler(p, rw, rh, c->point_filter, present_fast(*c));
    // The order must match `k` in the shader: step x, step y, taps, exact.
    float k[kPresentConstants] = {s.tap_step[0], s.tap_step[1], static_cast<float>(s.taps),
                                  s.exact ? 1.0f : 0.0f};
    gpu_set_root_constants(c->list, 1, k, kPresentConstants);
    if (s.taps != g_taps_reported) {
        g_taps_reported = s.taps;
        std::fprintf(stderr, "[display] present %llux%u -> %.0fx%.0f in a %llux%u window: %s\n",
                     static_cast<unsigned long long>(rw), rh, p.w, p.h, static_cast<unsigned long long>(W), H,
                     scaler_text(s.taps, c->point_filter));
    }
    gpu_set_pipeline(c->list, c->present_pipeline);
    // The viewport holds the whole scaled picture and may reach past the window; the scissor cuts
    // it to the visible part.
    gpu_set_viewport(c->list, p.x, p.y, p.w, p.h);
    // An inverted box becomes empty here; without the max a negative width would turn into a huge
    // unsigned one.
    gpu_set_scissor(c->list, p.left, p.top, static_cast<uint32_t>(std::max(0, p.right - p.left)),
                    static_cast<uint32_t>(std::max(0, p.bottom - p.top)));
    gpu_set_topology(c->list, GPU_TOPOLOGY_TRIANGLE_LIST);
    gpu_draw(c->list, kTriangle, 0);
    gpu_transition(c->list, picture, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_SRC);
    gpu_transition(c->list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_DST);
}
