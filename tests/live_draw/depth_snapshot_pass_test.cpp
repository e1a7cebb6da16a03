// The depth snapshot's compute pass on lavapipe: a zeta buffer drawn at known depths and read
// back from its snapshot, raw and as a draw samples it, and a draw's unit that samples a tracked
// zeta buffer bound to the snapshot the pass took.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame_helpers.h"
#include "live_draw/depth_tracking.h"
#include "live_draw/gpu_passes.h"
#include "live_draw/recording.h"
#include "unit_draws.h"

namespace {

// A full-target triangle at the depth in root constant 0.
const char kDepthVs[] = R"(
GPU_ROOT_CONSTANTS cbuffer Depth : register(b0) { float4 z; };
float4 main(uint id : SV_VertexID) : SV_Position {
    float2 uv = float2((id << 1) & 2, id & 2);
    return float4(uv.x * 2 - 1, 1 - uv.y * 2, z.x, 1);
}
)";
// The depth pass needs a pixel shader and a colour target to build its pipeline, but nothing reads
// the colour it writes.
const char kBlackPs[] = R"(
float4 main(float4 pos : SV_Position) : SV_Target { return float4(0, 0, 0, 1); }
)";
// The snapshot as a draw samples it, texel for pixel.
const char kSamplePs[] = R"(
Texture2D<float4> snap : register(t0);
float4 main(float4 pos : SV_Position) : SV_Target { return snap.Load(int3(pos.xy, 0)); }
)";

constexpr uint32_t kSnapW = 64, kSnapH = 32; // the clip: the snapshot's size
// Four 32-bit floats a pixel: 64 * 16 = 1024 bytes a row.
constexpr uint32_t kSampledPitch = kSnapW * 16;
struct DepthRect {
    uint32_t x, y, w, h;
    float depth;
};
// Left half 0.25, bottom-right quarter 0.75, the rest as cleared at creation (1).
constexpr DepthRect kDrawn[] = {{0, 0, kSnapW / 2, kSnapH, 0.25f},
                                {kSnapW / 2, kSnapH / 2, kSnapW / 2, kSnapH / 2, 0.75f}};
// The last rectangle that holds the point wins, as in the draws, where each later one overwrites
// the depth. (10, 5) gives 0.25, (40, 20) gives 0.75, and (40, 5) is in neither and keeps 1.
float want_depth(uint32_t x, uint32_t y) {
    float d = 1.0f;
    for (const DepthRect& r : kDrawn)
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) d = r.depth;
    return d;
}

// Owns the root signature, shaders and pipeline of one test pass and releases them in reverse
// order of creation. An object must outlive the submit of the list it was recorded into, so the
// test declares its passes before it starts recording.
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
    // Each step runs only if the one before succeeded, so a null ps stands for a failure at any of
    // the three, and error holds its text. A pipeline failure returns false without a message.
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
        // Every draw must store its depth whatever is there already, so that the result depends on
        // draw order alone, as want_depth assumes.
        d.depth_func = GPU_COMPARE_ALWAYS;
        uint32_t code = 0;
        pipeline = gpu_pipeline_create(ld_ctx.device, d, &code);
        return pipeline != nullptr;
    }
    // Sets the state but issues no draw. The caller then sets the root constants or the table,
    // which need the root signature bound here, and calls gpu_draw.
    void draw(GpuTexture* color, GpuTexture* depth, const DepthRect& r) {
        GpuCommandList* l = ld_ctx.list;
        gpu_set_render_targets(l, color, depth);
        gpu_set_viewport(l, 0, 0, kSnapW, kSnapH);
        // The triangle covers the whole target; the scissor alone cuts it down to the rectangle.
        gpu_set_scissor(l, static_cast<int32_t>(r.x), static_cast<int32_t>(r.y), r.w, r.h);
        gpu_set_root_signature(l, root);
        gpu_set_pipeline(l, pipeline);
        gpu_set_topology(l, GPU_TOPOLOGY_TRIANGLE_LIST);
    }
};

// The real pass: a zeta buffer drawn at known depths, snapshotted once, read back raw and as a draw
// samples it (the depth in red, green and blue, alpha 1); a second take without a depth write
// dispatches nothing; with per-pass timestamps the pass is timed under its zeta buffer.
TEST(LdDepthSnapshot, HoldsTheDepthInEveryChannel) {
    // The variable turns on the per-pass records that the timing check below searches.
    RUN_ISOLATED((with({{"RSX_GPU_PASSES", "1"}})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ld_zeta_reset_for_test(true);
        ISO_CHECK(depth_snapshot_init(&ld_ctx) == 0);
        LiveDrawContext* c = &ld_ctx;
        uint32_t n = zeta_track_live(c, 0, 0x100000, kSnapW, kSnapH, 1.0f);
        const LiveZetaEntry* e = ld_zeta_entry(n);
        ISO_CHECK(e && e->depth && e->snapshot);
        Pass depth_pass, sample_pass;
        // Four root constants fill float4 z in the vertex shader, which uses only z.x as the
        // depth.
        ISO_CHECK(depth_pass.make({GPU_ROOT_CONSTANTS, GPU_STAGE_VERTEX, GPU_REG_CBV, 0, 0, 4}, kBlackPs,
                                  true, GPU_FORMAT_RGBA8));
        ISO_CHECK(sample_pass.make({GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 1}, kSamplePs, false,
                                   GPU_FORMAT_RGBA32F));
        GpuTexture* black = gpu_texture_create(c->device, GPU_FORMAT_RGBA8, kSnapW, kSnapH,
                                               GPU_USAGE_RENDER_TARGET, GPU_STATE_RENDER_TARGET);
        GpuTexture* sampled = gpu_texture_create(c->device, GPU_FORMAT_RGBA32F, kSnapW, kSnapH,
                                                 GPU_USAGE_RENDER_TARGET, GPU_STATE_RENDER_TARGET);
        void* mapped = nullptr;
        // Each raw row is 64 * 4 = 256 bytes and takes one aligned row pitch. The sampled picture
        // follows at raw_bytes in the same buffer, so a single submit brings back both.
        const uint64_t raw_bytes = uint64_t{GPU_ROW_PITCH_ALIGN} * kSnapH;
        GpuBuffer* readback = gpu_buffer_create(c->device, GPU_HEAP_READBACK,
                                                raw_bytes + uint64_t{kSampledPitch} * kSnapH, &mapped);
        ISO_CHECK(black && sampled && readback && mapped);

        ld_begin_recording(c);
        // Commands the test puts into the list itself stay between enter and leave; the snapshot
        // pass is called outside such a pair.
        ld_direct_enter();
        for (const DepthRect& r : kDrawn) {
            depth_pass.draw(black, e->depth, r);
            const float z[4] = {r.depth, 0, 0, 0};
            gpu_set_root_constants(c->list, 0, z, 4);
            gpu_draw(c->list, 3, 0);
        }
        ld_direct_leave();
        // The draws above bypass the translator, so the tracking has to be told of the write; it
        // is what makes the first take dispatch.
        zeta_note_depth_write(n);
        ISO_CHECK(depth_snapshot_take(c, n) == 1);
        // No depth was written since the first take, so this one also reports success but leaves
        // the snapshot count at 1.
        ISO_CHECK(depth_snapshot_take(c, n) == 1);
        ISO_CHECK(ld_zeta_stats().snapshots == 1);
        const LdGpuPasses& passes = ld_gpu_passes();
        uint32_t timed = 0;
        // Stops at the smaller of the passes counted and the records kept, so it reads neither
        // unwritten records nor past the array.
        for (uint64_t i = 0; i < passes.counter && i < LD_GPU_PASS_QUERIES; i++) {
            const LdGpuPassRecord& r = passes.records[i];
            timed += r.kind == LD_PASS_DEPTH_SNAPSHOT && r.key1 == 0x100000 && r.key3_lo == kSnapW &&
                     r.key3_hi == kSnapH;
        }
        // Exactly one record: the second take must not have timed a pass.
        ISO_CHECK(timed == 1);
        ld_direct_enter();
        // The snapshot rests in the pixel shader state. The copy needs another, and the transition
        // back must come before the sampling draw reads it.
        gpu_transition(c->list, e->snapshot, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(c->list, e->snapshot, readback, 0, GPU_ROW_PITCH_ALIGN);
        gpu_transition(c->list, e->snapshot, GPU_STATE_COPY_SRC, GPU_STATE_PS_RESOURCE);
        // The depth of 0 is unused here, since this pipeline has no depth buffer and its pixel
        // shader reads only the position.
        sample_pass.draw(sampled, nullptr, {0, 0, kSnapW, kSnapH, 0});
        // Each tracked zeta buffer has its own snapshot view, found by adding its entry number to
        // the base.
        gpu_set_root_table(c->list, 0, c->staging_views, LD_SNAPSHOT_VIEW_BASE + n);
        gpu_draw(c->list, 3, 0);
        gpu_transition(c->list, sampled, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(c->list, sampled, readback, raw_bytes, kSampledPitch);
        ld_direct_leave();
        // The mapped memory is read only after this submit, which asks for readback.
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
                // Counts every wrong pixel but prints only the first four, so a broken pass does
                // not flood the output.
                if (!ok && wrong++ < 4)
                    std::fprintf(stderr, "%u,%u: raw %g sampled %g %g %g %g, want %g\n", x, y, raw, px[0],
                                 px[1], px[2], px[3], want);
            }
        // The buffer goes last in use: bytes points into its mapping until the loop above is done.
        gpu_buffer_destroy(readback);
        gpu_texture_destroy(sampled);
        gpu_texture_destroy(black);
        return wrong == 0;
    });
}

// The translator's unit choice takes the snapshot through the pass installed at bring-up: the unit
// reads the snapshot's place, once per depth write.
TEST(LdDepthSnapshot, AUnitSamplingATrackedZetaBufferReadsItsSnapshot) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(ld_init(0, 1280, 720, nullptr, nullptr) == 0);
        ld_zeta_reset_for_test(true);
        uint32_t z = zeta_track_live(&ld_ctx, 0, 0x800000, 1280, 720, 1.0f);
        // Marks the depth as newer than any snapshot, so the first binding below has to take one.
        zeta_note_depth_write(z);
        LdDrawTargets targets;
        // The draw renders to another address than the zeta buffer, so the unit does not sample
        // its own target.
        ISO_CHECK(draw_into(0x100000, &targets));
        // The unit's address and size equal those of the tracked zeta buffer, which is how the
        // binding finds it.
        set_unit(0, 0x800000, 0x90, 1280, 720);
        LdUnitBindings b;
        RsxTextureUnits units;
        rsx_state_textures(&ld_rsx_state, &units);
        // The first round takes the snapshot, and the second must reuse it and still bind the same
        // view.
        for (int draw = 0; draw < 2; draw++) {
            ld_bind_texture_units(&ld_ctx, &ld_rsx_state, units, targets, 1, &b);
            // Entry numbers are one higher than the place among the snapshot views, hence z - 1.
            ISO_CHECK(b.srv[0] == LD_VIEW_SNAPSHOT + (z - 1) && b.depth_count == 1);
        }
        // Two bindings after one depth write leave one snapshot, still marked ready.
        ISO_CHECK(ld_zeta_stats().snapshots == 1 && ld_zeta_entry(z)->snapshot_ready == 1);
        return true;
    });
}

} // namespace
