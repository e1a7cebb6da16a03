/*
 * Turns the published overlay list into quads in a mapped upload buffer and records their draw
 * over the back buffer. overlay_render drives it: it copies the list under the lists' lock, makes
 * sure of the pipeline through overlay_pipeline_init, places the quads into the next slot of the
 * buffer and draws that slot. The GPU objects live in a single Pass and are kept from one present
 * to the next. A failed build sets a lasting flag that makes later renders return at once. Only
 * the ready flag is guarded by the lists' lock, which lets overlay_ready answer while a pipeline
 * is being replaced.
 */
#include "display/overlay_pass.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "display/overlay.h"
#include "display/overlay_place.h"
#include "display/pacing_clock.h"
#include "src/core/process/env.h"

namespace {

// Slots form a ring: one is written again only after seven other passes have drawn.
constexpr uint32_t kFrameSlots = 8;
constexpr uint64_t kSlotBytes = uint64_t{OVERLAY_MAX_QUADS} * sizeof(OverlayQuad); // 786,432
constexpr uint64_t kQuadBufferBytes = kFrameSlots * kSlotBytes;                    // 6 MiB
// Two triangles made from SV_VertexID alone: ids 0, 1, 2 take the top-left, top-right and
// bottom-left corners, ids 3, 4, 5 the bottom-left, top-right and bottom-right.
constexpr uint32_t kVerticesPerQuad = 6;
// The message in note_stats spells this number out, so the two change together.
constexpr uint32_t kStatsEvery = 600;
constexpr uint32_t kBlendZero = 1, kBlendOne = 2, kBlendSrcAlpha = 5, kBlendInvSrcAlpha = 6, kBlendOpAdd = 1;
constexpr uint32_t kWriteRgb = 7;
constexpr uint32_t kErrorText = 1024;

// Basic HLSL only (no buffer objects, indexed constant reads, ternaries, functions or discard):
// each quad is one instance's inputs and carries its glyph's font rows; a clear font bit gives
// alpha 0, which the blend turns into the picture unchanged.
const char kVertexShader[] = R"(
struct Quad {
    float4 r : QUAD_RECT;
    float4 uv : QUAD_CELL;
    uint colour : QUAD_COLOUR;
    uint glyph : QUAD_GLYPH;
    uint2 font : QUAD_FONT;
};
struct VsOut {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
    float4 colour : COLOR0;
    nointerpolation uint glyph : TEXCOORD1;
    nointerpolation uint2 font : TEXCOORD2;
};
VsOut main(Quad q, uint id : SV_VertexID) {
    uint c = id % 6;
    float2 t = float2(0, 0);
    if (c == 1 || c == 4 || c == 5) t.x = 1;
    if (c == 2 || c == 3 || c == 5) t.y = 1;
    VsOut o;
    o.pos = float4(lerp(q.r.xy, q.r.zw, t), 0, 1);
    o.uv = lerp(q.uv.xy, q.uv.zw, t);
    o.colour = float4((q.colour >> 24) & 255, (q.colour >> 16) & 255, (q.colour >> 8) & 255, q.colour & 255) / 255.0;
    o.glyph = q.glyph;
    o.font = q.font;
    return o;
}
)";

// Glyph 0xFFFFFFFF marks a plain rectangle, which skips the font. Otherwise floor(uv) picks one
// cell of 5 by 7, and each font row is one byte: rows 0 to 3 in font.x, 4 to 6 in font.y. Column 2
// of row 5 is therefore bit 1 * 8 + 2 = 10 of font.y. The range test keeps a uv on the far edge, x
// = 5 or y = 7, from reading a neighbouring bit.
const char kPixelShader[] = R"(
struct PsIn {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
    float4 colour : COLOR0;
    nointerpolation uint glyph : TEXCOORD1;
    nointerpolation uint2 font : TEXCOORD2;
};
float4 main(PsIn i) : SV_Target {
    float4 c = i.colour;
    if (i.glyph != 0xFFFFFFFF) {
        float2 p = floor(i.uv);
        float on = 0;
        if (p.x >= 0 && p.x <= 4 && p.y >= 0 && p.y <= 6) {
            uint x = (uint)p.x;
            uint y = (uint)p.y;
            uint word = i.font.x;
            if (y >= 4) word = i.font.y;
            on = (float)((word >> ((y % 4) * 8 + x)) & 1);
        }
        c.a = c.a * on;
    }
    return c;
}
)";

struct Pass {
    GpuDevice* device;
    GpuFormat format;
    GpuRootSignature* root;
    GpuShader *vs, *ps;
    GpuPipeline* pipeline;
    GpuBuffer* quads;
    OverlayQuad* quads_mapped;
    bool ready;  // under the overlay lock
    bool failed; // for good
    bool prepare_requested;
    // The slot last drawn from; a pass that places nothing does not advance it.
    uint32_t slot;
    // Statistics.
    double sum_us, max_us, sum_quads;
    uint32_t passes;
    // Filled only when a shader is refused; the other failures leave it empty.
    char failure[kErrorText];
    // The private copy of the combined list and the placed quads.
    OverlayLayer* copy;
    // Scratch space for the trial placement before a pipeline exists; the drawn quads go straight
    // to the mapped buffer.
    std::vector<OverlayPlacedQuad> placed;
};

Pass& pass() {
    static Pass* p = new Pass{};
    return *p;
}

OverlaySettings read_settings() {
    const char* off = env_get("RSX_OVERLAY");
    const char* test = env_get("RSX_OVERLAY_TEST");
    const char* stats = env_get("RSX_OVERLAY_STATS");
    return {off && off[0] == '0', test && test[0] == '1', stats && stats[0] == '1'};
}

// The environment is read at the first call, even when that call comes from overlay_set_settings,
// so settings put in place later are not overwritten by it.
OverlaySettings& settings() {
    static OverlaySettings s = read_settings();
    return s;
}

// Every pointer is nulled so that the next overlay_pipeline_init creates each object anew. The
// failed flag and its reason survive, so a release does not give a failed pass another try.
void release(Pass& p) {
    gpu_pipeline_destroy(p.pipeline);
    gpu_shader_destroy(p.vs);
    gpu_shader_destroy(p.ps);
    gpu_root_signature_destroy(p.root);
    gpu_buffer_destroy(p.quads);
    p.pipeline = nullptr;
    p.vs = p.ps = nullptr;
    p.root = nullptr;
    p.quads = nullptr;
    p.quads_mapped = nullptr;
    p.device = nullptr;
    std::lock_guard<std::mutex> hold(overlay_lists().lock);
    p.ready = false;
}

// No root parameters: the quads come in as per-instance vertex inputs.
GpuRootSignature* make_root(GpuDevice* device, char* error) {
    return gpu_root_signature_create(device, GpuRootSignatureDesc{}, error, kErrorText);
}

// Names, types and offsets must agree with both OverlayQuad and the Quad struct of the vertex
// shader. The root, the shaders and p.format must be set before the call.
GpuPipeline* make_pipeline(Pass& p, uint32_t* code) {
    GpuPipelineDesc d{};
    d.root = p.root, d.vs = p.vs, d.ps = p.ps;
    d.inputs[0] = {"QUAD_RECT", GPU_VERTEX_FLOAT4, offsetof(OverlayQuad, r)};
    d.inputs[1] = {"QUAD_CELL", GPU_VERTEX_FLOAT4, offsetof(OverlayQuad, uv)};
    d.inputs[2] = {"QUAD_COLOUR", GPU_VERTEX_UINT1, offsetof(OverlayQuad, colour)};
    d.inputs[3] = {"QUAD_GLYPH", GPU_VERTEX_UINT1, offsetof(OverlayQuad, glyph)};
    d.inputs[4] = {"QUAD_FONT", GPU_VERTEX_UINT2, offsetof(OverlayQuad, font)};
    d.input_count = 5;
    d.stride = sizeof(OverlayQuad);
    d.per_instance = true;
    d.topology_class = GPU_CLASS_TRIANGLE;
    // Colour is mixed by the source alpha; the zero and one factors and the RGB write mask leave
    // the target's own alpha as it was.
    d.blend = {true,       kBlendSrcAlpha, kBlendInvSrcAlpha, kBlendOpAdd,
               kBlendZero, kBlendOne,      kBlendOpAdd,       kWriteRgb};
    d.cull = GPU_CULL_NONE;
    d.color_count = 1;
    d.color_format = p.format;
    return gpu_pipeline_create(p.device, d, code);
}

// The compiler's messages of the refused shaders (null: compiled) on one line; "?" for an empty one.
void note_refusals(Pass& p, const char* vs_error, const char* ps_error) {
    size_t used = 0;
    for (auto [stage, e] : {std::pair{"vertex", vs_error}, std::pair{"pixel", ps_error}}) {
        // snprintf returns the length it wanted, not what it wrote, so after a cut message `used`
        // can pass the buffer size. This test then keeps the unsigned subtraction below from
        // wrapping.
        if (!e || used >= sizeof p.failure) continue;
        int len = static_cast<int>(std::strlen(e));
        while (len > 0 && std::isspace(static_cast<unsigned char>(e[len - 1])))
            len--;
        int n = std::snprintf(p.failure + used, sizeof p.failure - used, "%s%s shader: %.*s",
                              used ? "; " : "", stage, len ? len : 1, len ? e : "?");
        if (n > 0) used += static_cast<size_t>(n);
    }
    for (char* c = p.failure; *c; c++)
        if (*c == '\n' || *c == '\r') *c = ' ';
}

// A code of 0 means that the failed step gave none. The root, shaders and buffer already made stay
// in the Pass until release.
int32_t fail(Pass& p, uint32_t code) {
    std::printf("[overlay] pipeline failed hr=0x%08lX; no overlay\n", static_cast<unsigned long>(code));
    std::fflush(stdout);
    gpu_pipeline_destroy(p.pipeline);
    p.pipeline = nullptr;
    {
        std::lock_guard<std::mutex> hold(overlay_lists().lock);
        p.ready = false;
    }
    p.failed = true;
    return -1;
}

void note_stats(Pass& p, int64_t t0, int32_t quads, uint32_t width, uint32_t height) {
    // Ticks to microseconds: 20 ticks at 10 MHz give 2 us.
    double us = static_cast<double>(pacing_counter.now() - t0) * 1e6 /
                static_cast<double>(pacing_counter.frequency());
    p.sum_us += us;
    p.max_us = std::max(p.max_us, us);
    p.sum_quads += quads;
    if (++p.passes < kStatsEvery) return;
    std::printf("[overlay] 600 presents: CPU %.1f us mean, %.1f us max, %.0f quads mean, %ux%u\n",
                p.sum_us / p.passes, p.max_us, p.sum_quads / p.passes, width, height);
    std::fflush(stdout);
    // The maximum is reset too, so each printed line covers its own 600 passes.
    p.sum_us = p.max_us = p.sum_quads = 0;
    p.passes = 0;
}

} // namespace

OverlaySettings overlay_settings() {
    return settings();
}
void overlay_set_settings(const OverlaySettings& s) {
    settings() = s;
}

int32_t overlay_pipeline_init(GpuDevice* device, GpuFormat format) {
    Pass& p = pass();
    if (p.failed || !device) return -1;
    if (p.device && p.device != device) release(p); // a new device: its own pipeline and buffers
    // The usual path at a present. Past it, only what is still null is created, so a change of
    // format rebuilds the pipeline but keeps the root, shaders and buffer.
    if (p.device == device && p.pipeline && p.format == format) return 0;
    p.device = device;
    char error[kErrorText] = "";
    if (!p.root) p.root = make_root(device, error);
    if (!p.root) return fail(p, 0);
    // Both shaders are tried, so that the reason names every refusal and not only the first.
    char ps_error[kErrorText] = "";
    if (!p.vs) p.vs = gpu_compile_hlsl(device, kVertexShader, GPU_STAGE_VERTEX, p.root, error, sizeof error);
    if (!p.ps)
        p.ps = gpu_compile_hlsl(device, kPixelShader, GPU_STAGE_PIXEL, p.root, ps_error, sizeof ps_error);
    if (!p.vs || !p.ps) {
        note_refusals(p, p.vs ? nullptr : error, p.ps ? nullptr : ps_error);
        std::printf("[overlay] shader compile failed: %s\n", p.failure);
        return fail(p, 0);
    }
    {
        // Withdrawn before the old pipeline is destroyed, and set again only once the new one and
        // the buffer both exist.
        std::lock_guard<std::mutex> hold(overlay_lists().lock);
        p.ready = false;
    }
    gpu_pipeline_destroy(p.pipeline);
    p.format = format;
    uint32_t code = 0;
    p.pipeline = make_pipeline(p, &code);
    if (!p.pipeline) return fail(p, code);
    if (!p.quads) {
        void* mapped = nullptr;
        p.quads = gpu_buffer_create(device, GPU_HEAP_UPLOAD, kQuadBufferBytes, &mapped);
        p.quads_mapped = static_cast<OverlayQuad*>(mapped);
    }
    if (!p.quads || !p.quads_mapped) return fail(p, 0);
    {
        std::lock_guard<std::mutex> hold(overlay_lists().lock);
        p.ready = true;
    }
    std::printf("[overlay] ready (format %d)\n", static_cast<int>(format));
    std::fflush(stdout);
    return 0;
}

void overlay_release() {
    release(pass());
}

const char* overlay_failure_reason() {
    return pass().failure;
}

// Creates no GPU object itself, having no device: the flag waits for a render that finds the list
// empty.
void overlay_prepare() {
    overlay_font();
    pass().prepare_requested = true;
}

int32_t overlay_ready() {
    if (settings().off) return 0;
    std::lock_guard<std::mutex> hold(overlay_lists().lock);
    return pass().ready ? 1 : 0;
}

void overlay_render(GpuDevice* device, GpuCommandList* list, GpuTexture* back_buffer, GpuState state,
                    uint32_t picture_width, uint32_t picture_height) {
    Pass& p = pass();
    const OverlaySettings& s = settings();
    if (s.off || p.failed || !device || !list || !back_buffer) return;
    int64_t t0 = pacing_counter.now();
    if (!p.copy) p.copy = new OverlayLayer{};
    bool empty = false;
    {
        OverlayLists& o = overlay_lists();
        std::lock_guard<std::mutex> hold(o.lock);
        empty = o.combined.count == 0 && !s.test_pattern;
        // Only the used part is copied, and the placing and recording run after the lock is
        // dropped, so a thread publishing a layer waits no longer than this copy.
        if (!empty && !s.test_pattern) {
            p.copy->count = o.combined.count;
            p.copy->text_used = o.combined.text_used;
            std::memcpy(p.copy->items, o.combined.items, o.combined.count * sizeof(OverlayItem));
            std::memcpy(p.copy->text, o.combined.text, o.combined.text_used);
        }
    }
    if (empty) {
        // Building the pipeline while nothing is shown spares the first visible item that delay.
        if (p.prepare_requested) {
            p.prepare_requested = false;
            overlay_pipeline_init(device, GPU_FORMAT_RGBA8);
        }
        return;
    }
    if (s.test_pattern) overlay_test_pattern(p.copy);
    uint32_t width = 0, height = 0;
    gpu_texture_size(back_buffer, &width, &height);
    // Every back buffer of the seam is RGBA8. Before the pipeline exists for this device the list
    // is placed once aside, so that a list that places nothing builds no pipeline.
    if (!(p.device == device && p.pipeline && p.format == GPU_FORMAT_RGBA8)) {
        p.placed.resize(OVERLAY_MAX_QUADS);
        if (overlay_place_items(*p.copy, width, height, picture_width, picture_height, p.placed.data(),
                                OVERLAY_MAX_QUADS) <= 0)
            return;
    }
    if (overlay_pipeline_init(device, GPU_FORMAT_RGBA8) != 0) return;
    // Placed straight into the next frame slot (its frame is no longer in flight).
    uint32_t slot = (p.slot + 1) % kFrameSlots;
    int32_t n =
        overlay_place_records(overlay_picture(), *p.copy, width, height, picture_width, picture_height,
                              p.quads_mapped + uint64_t{slot} * OVERLAY_MAX_QUADS, OVERLAY_MAX_QUADS);
    if (n <= 0) return;
    p.slot = slot;
    // Skipped when the buffer is already a render target; the same test after the draw puts the
    // caller's state back.
    if (state != GPU_STATE_RENDER_TARGET) gpu_transition(list, back_buffer, state, GPU_STATE_RENDER_TARGET);
    gpu_set_render_targets(list, back_buffer, nullptr);
    gpu_set_viewport(list, 0, 0, static_cast<float>(width), static_cast<float>(height));
    gpu_set_root_signature(list, p.root);
    gpu_set_pipeline(list, p.pipeline);
    gpu_set_vertex_buffer(list, p.quads, p.slot * kSlotBytes, sizeof(OverlayQuad));
    gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_LIST);
    gpu_draw_instanced(list, kVerticesPerQuad, static_cast<uint32_t>(n));
    if (state != GPU_STATE_RENDER_TARGET) gpu_transition(list, back_buffer, GPU_STATE_RENDER_TARGET, state);
    if (s.stats) note_stats(p, t0, n, width, height);
}
