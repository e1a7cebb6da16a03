// Depth tracking on the GPU back end: targets sized to the canvas and the clip, made again when
// the scale changes, the 65th buffer on the shared target, RSX_NO_ZETA_TRACK, snapshots taken
// once between depth writes through a counting snapshot pass, and the real pass's pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame_helpers.h"
#include "live_draw/depth_snapshot_pass.h"
#include "live_draw/depth_tracking.h"
#include "live_draw/recording.h"

namespace {

uint32_t g_dispatches = 0, g_snapshots_made = 0;
bool g_fail_snapshots = false;
const LdDepthSnapshotOps kCounting = {
    [](LiveDrawContext*) { return 0; },
    [](LiveDrawContext* c, uint32_t w, uint32_t h) -> GpuTexture* {
        if (g_fail_snapshots) return nullptr;
        g_snapshots_made++;
        return gpu_texture_create(c->device, GPU_FORMAT_R32F, w, h, GPU_USAGE_SAMPLED, GPU_STATE_PS_RESOURCE);
    },
    [](LiveDrawContext*, uint32_t, const LiveZetaEntry&, uint32_t, uint32_t) { return ++g_dispatches, true; },
};

bool bring_up_tracking(bool tracking = true) {
    if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) return false;
    ld_depth_snapshot_set_ops(&kCounting);
    ld_zeta_reset_for_test(tracking);
    return depth_snapshot_init(&ld_ctx) == 0;
}

TEST(LdZeta, TargetsCoverCanvasAndClip) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up_tracking());
        struct Case {
            uint32_t offset, clip_w, clip_h, want_w, want_h;
        } cases[] = {
            {0x100000, 640, 360, 1280, 720}, {0x200000, 1920, 400, 1920, 720}, {0x300000, 0, 0, 1280, 720}};
        for (const Case& k : cases) {
            uint32_t n = zeta_track_live(&ld_ctx, 0, k.offset, k.clip_w, k.clip_h, 1.0f);
            const LiveZetaEntry* e = ld_zeta_entry(n);
            ISO_CHECK(n != 0 && e && e->backing_w == k.want_w && e->backing_h == k.want_h);
            ISO_CHECK(e->clip_w == (k.clip_w ? k.clip_w : k.want_w));
            uint32_t w = 0, h = 0;
            gpu_texture_size(e->depth, &w, &h);
            ISO_CHECK(w == k.want_w && h == k.want_h);
            // The same buffer again: the same entry, nothing made.
            ISO_CHECK(zeta_track_live(&ld_ctx, 0, k.offset, k.clip_w, k.clip_h, 1.0f) == n);
        }
        ISO_CHECK(ld_zeta_stats().created == 3);
        return true;
    });
}

TEST(LdZeta, ScaleChangeRemakesEachTargetOnItsNextUse) {
    // Each line is checked by the count in the body; the pattern stays simple for every target.
    RUN_ISOLATED_MATCHING((with({})), "live zeta 0:0x200000 outgrown 1280x720 -> 1280x720 \\(x1 -> x2\\)",
                          [] {
                              ISO_CHECK(bring_up_tracking());
                              uint32_t a = zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 1.0f);
                              uint32_t b = zeta_track_live(&ld_ctx, 0, 0x200000, 1280, 720, 1.0f);
                              ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 2.0f) == a);
                              ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x200000, 1280, 720, 2.0f) == b);
                              uint32_t w = 0, h = 0;
                              gpu_texture_size(ld_zeta_entry(a)->depth, &w, &h);
                              ISO_CHECK(w == 2560 && h == 1440 && ld_zeta_stats().outgrown == 2);
                              return true;
                          });
}

TEST(LdZeta, The65thBufferUsesTheSharedTarget) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up_tracking());
        for (uint32_t i = 0; i < LD_ZETA_ENTRIES; i++)
            ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x10000 * (i + 1), 64, 64, 1.0f) == i + 1);
        ISO_CHECK(zeta_track_live(&ld_ctx, 1, 0x10000, 64, 64, 1.0f) == 0);
        ISO_CHECK(zeta_track_live(&ld_ctx, 1, 0x10000, 64, 64, 1.0f) == 0);
        ISO_CHECK(ld_zeta_stats().full == 2);
        return true;
    });
}

TEST(LdZeta, SnapshotsOnlyAfterDepthWrites) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up_tracking());
        uint32_t n = zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 1.0f);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, n) == 0); // nothing drawn, nothing taken
        zeta_note_depth_write(n);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, n) == 1);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, n) == 1);
        ISO_CHECK(g_dispatches == 1);
        zeta_note_depth_write(n);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, n) == 1 && g_dispatches == 2);
        ISO_CHECK(depth_snapshot_take(&ld_ctx, 0) == 0);
        // A snapshot that cannot be made: depth still tracked, sampling falls back.
        g_fail_snapshots = true;
        uint32_t m = zeta_track_live(&ld_ctx, 0, 0x200000, 1280, 720, 1.0f);
        zeta_note_depth_write(m);
        ISO_CHECK(m != 0 && depth_snapshot_take(&ld_ctx, m) == 0);
        return true;
    });
}

TEST(LdZeta, NoTrackingSharesOneTarget) {
    RUN_ISOLATED_MATCHING((with({{"RSX_NO_ZETA_TRACK", "1"}})),
                          "\\[zetatrack\\] live per-zeta depth OFF \\(legacy shared target\\)\n", [] {
                              if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) return false;
                              ld_depth_snapshot_set_ops(&kCounting);
                              depth_snapshot_init(&ld_ctx);
                              ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 1.0f) == 0);
                              ISO_CHECK(zeta_track_live(&ld_ctx, 0, 0x200000, 640, 480, 1.0f) == 0);
                              ISO_CHECK(depth_snapshot_take(&ld_ctx, 1) == 0 && g_dispatches == 0);
                              return true;
                          });
}

TEST(LdZeta, NoSnapshotPassNoSnapshots) {
    RUN_ISOLATED((with({})), [] {
        if (ld_init(0, 1280, 720, nullptr, nullptr) != 0) return false;
        ld_depth_snapshot_set_ops(nullptr);
        ld_zeta_reset_for_test(true);
        ISO_CHECK(depth_snapshot_init(&ld_ctx) == -1);
        uint32_t n = zeta_track_live(&ld_ctx, 0, 0x100000, 1280, 720, 1.0f);
        zeta_note_depth_write(n);
        ISO_CHECK(n == 1 && depth_snapshot_take(&ld_ctx, n) == 0);
        return true;
    });
}

// A full-target triangle at the depth in root constant 0.
const char kDepthVs[] = R"(
GPU_ROOT_CONSTANTS cbuffer Depth : register(b0) { float4 z; };
float4 main(uint id : SV_VertexID) : SV_Position {
    float2 uv = float2((id << 1) & 2, id & 2);
    return float4(uv.x * 2 - 1, 1 - uv.y * 2, z.x, 1);
}
)";
const char kBlackPs[] = R"(
float4 main(float4 pos : SV_Position) : SV_Target { return float4(0, 0, 0, 1); }
)";
// The snapshot as a draw samples it, texel for pixel.
const char kSamplePs[] = R"(
Texture2D<float4> snap : register(t0);
float4 main(float4 pos : SV_Position) : SV_Target { return snap.Load(int3(pos.xy, 0)); }
)";

constexpr uint32_t kSnapW = 64, kSnapH = 32; // the clip: the snapshot's size
constexpr uint32_t kSampledPitch = kSnapW * 16;
struct DepthRect {
    uint32_t x, y, w, h;
    float depth;
};
// Left half 0.25, bottom-right quarter 0.75, the rest as cleared at creation (1).
constexpr DepthRect kDrawn[] = {{0, 0, kSnapW / 2, kSnapH, 0.25f},
                                {kSnapW / 2, kSnapH / 2, kSnapW / 2, kSnapH / 2, 0.75f}};
float want_depth(uint32_t x, uint32_t y) {
    float d = 1.0f;
    for (const DepthRect& r : kDrawn)
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) d = r.depth;
    return d;
}

struct Pass {
    GpuRootSignature* root = nullptr;
    GpuShader *vs = nullptr, *ps = nullptr;
    GpuPipeline* pipeline = nullptr;
    ~Pass() {
        gpu_pipeline_destroy(pipeline);
        gpu_shader_destroy(ps);
        gpu_shader_destroy(vs);
        gpu_root_signature_destroy(root);
    }
    bool make(const GpuRootParam& param, const char* ps_text, bool depth, GpuFormat format) {
        GpuRootSignatureDesc r{};
        r.params[0] = param;
        r.param_count = 1;
        char error[512] = "";
        root = gpu_root_signature_create(ld_ctx.device, r, error, sizeof error);
        if (root) vs = gpu_compile_hlsl(ld_ctx.device, kDepthVs, GPU_STAGE_VERTEX, root, error, sizeof error);
        if (vs) ps = gpu_compile_hlsl(ld_ctx.device, ps_text, GPU_STAGE_PIXEL, root, error, sizeof error);
        if (!ps) return std::fprintf(stderr, "%s\n", error), false;
        GpuPipelineDesc d{};
        d.root = root, d.vs = vs, d.ps = ps;
        d.topology_class = GPU_CLASS_TRIANGLE;
        d.blend.write_mask = 15;
        d.cull = GPU_CULL_NONE;
        d.color_format = format;
        d.depth_test = d.depth_write = d.has_depth = depth;
        d.depth_func = GPU_COMPARE_ALWAYS;
        uint32_t code = 0;
        pipeline = gpu_pipeline_create(ld_ctx.device, d, &code);
        return pipeline != nullptr;
    }
    void draw(GpuTexture* color, GpuTexture* depth, const DepthRect& r) {
        GpuCommandList* l = ld_ctx.list;
        gpu_set_render_targets(l, color, depth);
        gpu_set_viewport(l, 0, 0, kSnapW, kSnapH);
        gpu_set_scissor(l, static_cast<int32_t>(r.x), static_cast<int32_t>(r.y), r.w, r.h);
        gpu_set_root_signature(l, root);
        gpu_set_pipeline(l, pipeline);
        gpu_set_topology(l, GPU_TOPOLOGY_TRIANGLE_LIST);
    }
};

// The real pass: a zeta buffer drawn at known depths, snapshotted once, read back raw and as a draw
// samples it (the depth in red, green and blue, alpha 1); a second take without a depth write
// dispatches nothing.
TEST(LdZeta, SnapshotHoldsTheDepthInEveryChannel) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ld_zeta_reset_for_test(true);
        ISO_CHECK(depth_snapshot_init(&ld_ctx) == 0);
        LiveDrawContext* c = &ld_ctx;
        uint32_t n = zeta_track_live(c, 0, 0x100000, kSnapW, kSnapH, 1.0f);
        const LiveZetaEntry* e = ld_zeta_entry(n);
        ISO_CHECK(e && e->depth && e->snapshot);
        Pass depth_pass, sample_pass;
        ISO_CHECK(depth_pass.make({GPU_ROOT_CONSTANTS, GPU_STAGE_VERTEX, GPU_REG_CBV, 0, 0, 4}, kBlackPs,
                                  true, GPU_FORMAT_RGBA8));
        ISO_CHECK(sample_pass.make({GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 1}, kSamplePs, false,
                                   GPU_FORMAT_RGBA32F));
        GpuTexture* black = gpu_texture_create(c->device, GPU_FORMAT_RGBA8, kSnapW, kSnapH,
                                               GPU_USAGE_RENDER_TARGET, GPU_STATE_RENDER_TARGET);
        GpuTexture* sampled = gpu_texture_create(c->device, GPU_FORMAT_RGBA32F, kSnapW, kSnapH,
                                                 GPU_USAGE_RENDER_TARGET, GPU_STATE_RENDER_TARGET);
        void* mapped = nullptr;
        const uint64_t raw_bytes = uint64_t{GPU_ROW_PITCH_ALIGN} * kSnapH;
        GpuBuffer* readback = gpu_buffer_create(c->device, GPU_HEAP_READBACK,
                                                raw_bytes + uint64_t{kSampledPitch} * kSnapH, &mapped);
        ISO_CHECK(black && sampled && readback && mapped);

        ld_begin_recording(c);
        ld_direct_enter();
        for (const DepthRect& r : kDrawn) {
            depth_pass.draw(black, e->depth, r);
            const float z[4] = {r.depth, 0, 0, 0};
            gpu_set_root_constants(c->list, 0, z, 4);
            gpu_draw(c->list, 3, 0);
        }
        ld_direct_leave();
        zeta_note_depth_write(n);
        ISO_CHECK(depth_snapshot_take(c, n) == 1);
        ISO_CHECK(depth_snapshot_take(c, n) == 1);
        ISO_CHECK(ld_zeta_stats().snapshots == 1);
        ld_direct_enter();
        gpu_transition(c->list, e->snapshot, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(c->list, e->snapshot, readback, 0, GPU_ROW_PITCH_ALIGN);
        gpu_transition(c->list, e->snapshot, GPU_STATE_COPY_SRC, GPU_STATE_PS_RESOURCE);
        sample_pass.draw(sampled, nullptr, {0, 0, kSnapW, kSnapH, 0});
        gpu_set_root_table(c->list, 0, c->staging_views, LD_SNAPSHOT_VIEW_BASE + n);
        gpu_draw(c->list, 3, 0);
        gpu_transition(c->list, sampled, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(c->list, sampled, readback, raw_bytes, kSampledPitch);
        ld_direct_leave();
        ISO_CHECK(ld_submit_frame(c, LD_SUBMIT_READBACK));

        const auto* bytes = static_cast<const uint8_t*>(mapped);
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < kSnapH; y++)
            for (uint32_t x = 0; x < kSnapW; x++) {
                float raw, px[4];
                std::memcpy(&raw, bytes + y * GPU_ROW_PITCH_ALIGN + x * 4, 4);
                std::memcpy(px, bytes + raw_bytes + y * kSampledPitch + x * 16, 16);
                float want = want_depth(x, y);
                // 24-bit depth holds these to about 6e-8.
                bool ok = std::fabs(raw - want) < 1e-6f && px[0] == raw && px[1] == raw && px[2] == raw &&
                          px[3] == 1.0f;
                if (!ok && wrong++ < 4)
                    std::fprintf(stderr, "%u,%u: raw %g sampled %g %g %g %g, want %g\n", x, y, raw, px[0],
                                 px[1], px[2], px[3], want);
            }
        gpu_buffer_destroy(readback);
        gpu_texture_destroy(sampled);
        gpu_texture_destroy(black);
        return wrong == 0;
    });
}

} // namespace
