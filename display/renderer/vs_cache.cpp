// The vertex-shader cache and the VP pipeline. A full cache replaces its oldest entry in place,
// so slots that records already hold keep naming the entries they named; a record also keeps the
// program hash, and a slot that has since changed program is drawn with the fallback.
#include "display/renderer/vs_cache.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "display/renderer/gpu_wait.h"
#include "display/renderer/state.h"
#include "rsx/vp_translate.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// A vertex instruction is four 32-bit words, 16 bytes; a store shorter than that holds no whole
// instruction and is turned away before it is hashed.
constexpr uint32_t kMinProgram = 16, kInstructionBytes = 16;
constexpr uint32_t kPerDrawText = 0x40000, kPipelineText = 0x10000;
constexpr uint32_t kFnvBasis = 0x811C9DC5, kFnvPrime = 0x01000193;
constexpr int kCompileFailLines = 4, kCachedLines = 6;
constexpr uint32_t kErrorBytes = 1024;

std::atomic<int> g_compile_fail_lines{0}, g_cached_lines{0};
// While this switch is on, the per-draw path ignores the program's start and hashes and translates
// from the first instruction of the store.
EnvSwitch g_start_off{"VP_START_OFF", ENV_SET};
// Each translation overwrites these buffers and nothing locks them, so calls into the cache must
// not overlap. The per-draw path and the pipeline build have one each because the first calls the
// second.
char g_draw_text[kPerDrawText];
char g_pipeline_text[kPipelineText];

const char* const kAttrNames[RSX_ATTRIBUTES] = {"ATTR0", "ATTR1", "ATTR2",  "ATTR3",  "ATTR4",  "ATTR5",
                                                "ATTR6", "ATTR7", "ATTR8",  "ATTR9",  "ATTR10", "ATTR11",
                                                "ATTR12", "ATTR13", "ATTR14", "ATTR15"};

// Put in front of both pixel shader bodies. Its semantics must agree with what the translated
// vertex shaders put out, or pipeline creation fails.
const char kPsIn[] = R"(struct PSIn {
    float4 pos : SV_Position; float4 col0 : COLOR0; float4 col1 : COLOR1; float4 fog : FOG;
    float4 t0 : TEXCOORD0; float4 t1 : TEXCOORD1; float4 t2 : TEXCOORD2; float4 t3 : TEXCOORD3;
    float4 t4 : TEXCOORD4; float4 t5 : TEXCOORD5; float4 t6 : TEXCOORD6; float4 t7 : TEXCOORD7;
};
)";
// Keeps a pixel only where the texture's red is above 0.5: in an 8-bit texture 128 (0.502) is
// drawn and 127 (0.498) is discarded.
const char kVpps[] = R"(Texture2D tex : register(t0);
SamplerState smp : register(s0);
float4 main(PSIn i) : SV_Target {
    float4 c = tex.Sample(smp, i.t0.xy);
    if (c.r <= 0.5) discard;
    return float4(i.col0.rgb, 1);
}
)";
const char kVppsc[] = R"(float4 main(PSIn i) : SV_Target { return float4(i.col0.rgb, 1); }
)";

D3d12VsCache& cache() { return d3d12_backend.vs; }

// Searches the translated HLSL as text. The closing bracket belongs to the needle, so vp_c[1] does
// not match vp_c[12].
uint32_t reads_c0_3(const char* text) {
    for (const char* needle : {"vp_c[0]", "vp_c[1]", "vp_c[2]", "vp_c[3]"})
        if (std::strstr(text, needle)) return 1;
    return 0;
}

// `error` must hold kErrorBytes. It is emptied first, so a caller can tell a failure without a
// message, which it prints as "?".
GpuShader* compile(const char* text, GpuStage stage, char* error) {
    const D3d12BackendState& b = d3d12_backend;
    error[0] = 0;
    return b.device ? gpu_compile_hlsl(b.device, text, stage, b.vp_root, error, kErrorBytes) : nullptr;
}

// The buffer is sized for kVpps, the longer of the two bodies; a longer third body would be cut
// off by snprintf unless the size grows with it.
GpuShader* compile_ps(const char* body, char* error) {
    static char text[sizeof kPsIn + sizeof kVpps];
    std::snprintf(text, sizeof text, "%s%s", kPsIn, body);
    return compile(text, GPU_STAGE_PIXEL, error);
}

GpuPipeline* vp_pso(GpuShader* vs, GpuShader* ps, uint32_t* code) {
    GpuPipelineDesc p = d3d12_vp_pipeline_desc(vs, ps);
    p.blend.write_mask = 15;
    p.depth_test = p.depth_write = p.has_depth = true;
    return gpu_pipeline_create(d3d12_backend.device, p, code);
}

// What a list may still name waits for its frame; with the retire list full it is kept for the run.
void retire(D3d12RetireKind kind, void* object) {
    d3d12_retire(&d3d12_backend.retire, kind, object, d3d12_frame_fence());
}

} // namespace

// Attribute i lies at byte 16 * i of the vertex, attribute 3 at 48 for instance, so the sixteen
// fill 256 bytes.
GpuPipelineDesc d3d12_vp_pipeline_desc(GpuShader* vs, GpuShader* ps) {
    GpuPipelineDesc p{};
    p.root = d3d12_backend.vp_root, p.vs = vs, p.ps = ps;
    for (uint32_t i = 0; i < RSX_ATTRIBUTES; i++)
        p.inputs[i] = {kAttrNames[i], GPU_VERTEX_FLOAT4, 16 * i};
    p.input_count = RSX_ATTRIBUTES;
    p.stride = D3D12_VP_VERTEX_BYTES;
    p.topology_class = GPU_CLASS_TRIANGLE;
    return p;
}

// `count` keeps growing past the capacity, so it is clamped here: from then on the whole array is
// valid.
bool d3d12_failed_seen(const D3d12FailedHashes* f, uint32_t hash) {
    uint32_t n = f->count < D3D12_FAILED_HASHES ? f->count : D3D12_FAILED_HASHES;
    for (uint32_t i = 0; i < n; i++)
        if (f->hashes[i] == hash) return true;
    return false;
}

// A ring: once full, the oldest hash is overwritten, and a program forgotten that way is
// translated and compiled again when it next appears.
void d3d12_failed_note(D3d12FailedHashes* f, uint32_t hash) { f->hashes[f->count++ % D3D12_FAILED_HASHES] = hash; }

// 0 is never returned because it stands for "no hash" elsewhere: in the memo, in
// pipeline_failed_hash and in the answer of d3d12_vs_slot_hash.
uint32_t d3d12_program_hash(const void* bytes, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t h = kFnvBasis;
    for (uint32_t i = 0; i < length; i++)
        h = (h ^ p[i]) * kFnvPrime;
    return h ? h : 1;
}

// Looks in ever costlier places: the memoised slot, all the entries, the failed hashes, and last a
// translation and compile. Only a successful compile takes a slot, so a failing program never
// pushes out a working one.
int32_t d3d12_vs_for_draw(const RsxMethodState* s) {
    if (!s) return -1;
    uint32_t length = s->vp_ucode_bytes < RSX_VP_UCODE_BYTES ? s->vp_ucode_bytes : RSX_VP_UCODE_BYTES;
    if (length < kMinProgram) return -1;
    // Multiplied in 64 bits so that a large vp_start cannot wrap into range. A vp_start of 3 gives
    // byte 48; a start at or past the end falls back to 0.
    uint64_t start = g_start_off.on() ? 0 : uint64_t{kInstructionBytes} * s->vp_start;
    if (start >= length) start = 0;
    const uint8_t* program = reinterpret_cast<const uint8_t*>(s->vp_ucode) + start;
    uint32_t bytes = length - static_cast<uint32_t>(start);
    D3d12VsCache& c = cache();
    c.lookups++;
    // The program is hashed again only when the state's store has changed since.
    uint32_t start32 = static_cast<uint32_t>(start);
    // The start and length are part of the key because they choose which bytes are hashed, even
    // when the store itself is unchanged. A memo_hash of 0 means nothing has been hashed yet.
    if (c.memo_state != s || c.memo_generation != s->vp_generation || c.memo_start != start32 ||
        c.memo_length != length || !c.memo_hash) {
        c.memo_state = s, c.memo_generation = s->vp_generation, c.memo_start = start32, c.memo_length = length;
        c.memo_hash = d3d12_program_hash(program, bytes);
    }
    uint32_t hash = c.memo_hash;
    if (c.memo_slot < c.count && c.entries[c.memo_slot].hash == hash) return static_cast<int32_t>(c.memo_slot);
    for (uint32_t i = 0; i < c.count; i++)
        if (c.entries[i].hash == hash) return static_cast<int32_t>(c.memo_slot = i);
    if (d3d12_failed_seen(&c.failed, hash)) return -1;
    // The translator keeps the start as state of its own, counted in instructions (byte 48 is 3).
    // It is put back to 0 straight after the call so that no later translation inherits it.
    shader_vp_set_start(static_cast<uint32_t>(start / kInstructionBytes));
    uint32_t n = shader_vp_to_hlsl_basic(reinterpret_cast<const uint32_t*>(program), bytes, g_draw_text, kPerDrawText);
    shader_vp_set_start(0);
    // The count is unsigned but read as signed, so a negative result counts as failure just like
    // 0.
    if (static_cast<int32_t>(n) <= 0) {
        d3d12_failed_note(&c.failed, hash);
        return -1;
    }
    char error[kErrorBytes];
    c.compiles++;
    GpuShader* code = compile(g_draw_text, GPU_STAGE_VERTEX, error);
    if (!code) {
        d3d12_failed_note(&c.failed, hash);
        if (report_turn(g_compile_fail_lines, kCompileFailLines))
            std::printf("[VP] per-draw VS compile FAIL (hash=0x%08X)\n", hash);
        return -1;
    }
    // Slots fill in order, then `inserted` goes round them: with sixteen slots the seventeenth
    // program finds inserted at 16 and replaces slot 0, the eighteenth slot 1.
    uint32_t slot = c.count < D3D12_VS_SLOTS ? c.count++ : c.inserted % D3D12_VS_SLOTS;
    c.inserted++;
    // The replaced shader is retired, not destroyed, since recorded lists may still use it.
    if (c.entries[slot].code) retire(D3D12_RETIRE_SHADER, c.entries[slot].code);
    c.entries[slot] = {hash, code, reads_c0_3(g_draw_text)};
    c.memo_slot = slot;
    if (report_turn(g_cached_lines, kCachedLines))
        std::printf("[VP] per-draw VS cached (hash=0x%08X, %d instrs, slot %d)\n", hash, static_cast<int>(n),
                    static_cast<int>(slot));
    // The first program that compiles also triggers the fallback build. That function reads the
    // backend's current state, so `s` is lent to it and the former pointer restored. If the build
    // fails, the slot returned below is still good.
    if (!c.vp_ready) {
        D3d12BackendState& b = d3d12_backend;
        const RsxMethodState* before = b.method_state;
        b.method_state = s;
        d3d12_vp_pipeline_init();
        b.method_state = before;
    }
    return static_cast<int32_t>(slot);
}

uint32_t d3d12_vs_slot_hash(int32_t vs_idx) {
    const D3d12VsCache& c = cache();
    return vs_idx >= 0 && static_cast<uint32_t>(vs_idx) < c.count ? c.entries[vs_idx].hash : 0;
}

// A record without a shader (-1) is not a miss; only a slot that is out of range or now holds
// another program is counted.
GpuShader* d3d12_vs_of_record(int32_t vs_idx, uint32_t hash) {
    D3d12VsCache& c = cache();
    if (vs_idx < 0) return nullptr;
    if (static_cast<uint32_t>(vs_idx) >= c.count || c.entries[vs_idx].hash != hash) {
        c.misses++;
        return nullptr;
    }
    return c.entries[vs_idx].code;
}

// Does nothing once the pipeline is ready. Unlike the per-draw path it ignores vp_start and
// translates from instruction 0.
void d3d12_vp_pipeline_init() {
    D3d12BackendState& b = d3d12_backend;
    D3d12VsCache& c = cache();
    const RsxMethodState* s = b.method_state;
    if (!s || c.vp_ready || !b.vp_root) return;
    uint32_t length = s->vp_ucode_bytes < RSX_VP_UCODE_BYTES ? s->vp_ucode_bytes : RSX_VP_UCODE_BYTES;
    if (length < kMinProgram) return;
    uint32_t hash = d3d12_program_hash(s->vp_ucode, length);
    if (hash == c.pipeline_failed_hash) return;  // the same store failed before
    // Noted before the attempt, so every early return below leaves this store marked as failed;
    // only full success clears it. A store with other contents is tried again.
    c.pipeline_failed_hash = hash;
    shader_vp_set_start(0);
    // Emptied so that the search for c0 to c3 below never reads the text of an earlier attempt.
    g_pipeline_text[0] = 0;
    uint32_t n = shader_vp_to_hlsl_basic(s->vp_ucode, length, g_pipeline_text, kPipelineText);
    b.vp_fallback_reads_c0_3 = reads_c0_3(g_pipeline_text);
    if (static_cast<int32_t>(n) < 1) {
        std::printf("[VP] decompile failed (%d)\n", static_cast<int>(n));
        return;
    }
    char error[kErrorBytes];
    GpuShader* vs = compile(g_pipeline_text, GPU_STAGE_VERTEX, error);
    if (!vs) {
        std::printf("[VP] VS compile FAIL: %s\n", error[0] ? error : "?");
        return;
    }
    GpuShader* ps = compile_ps(kVpps, error);
    if (!ps) {
        std::printf("[VP] PS compile FAIL: %s\n", error[0] ? error : "?");
        // No list has used this shader yet, so it can be destroyed at once without being retired.
        gpu_shader_destroy(vs);
        return;
    }
    uint32_t code = 0;
    GpuPipeline* fallback = vp_pso(vs, ps, &code);
    // The colour pipeline is optional: if its shader or pipeline fails, the fallback is still put
    // in place.
    if (GpuShader* psc = compile_ps(kVppsc, error)) {
        uint32_t colour_code = 0;
        GpuPipeline* colour = vp_pso(vs, psc, &colour_code);
        if (colour) {
            retire(D3D12_RETIRE_PIPELINE, c.colour_pso);
            c.colour_pso = colour;
            std::printf("[VP] colour pipeline ready\n");
        } else {
            std::printf("[VP] colour PSO FAIL (0x%08lX)\n", static_cast<unsigned long>(colour_code));
        }
        gpu_shader_destroy(psc);
    }
    // An earlier attempt may have got this far and then failed on the pipeline, leaving a shader
    // that draws have used; hence the retirement. The new shader is kept, and the generation
    // raised, even when the pipeline below is missing.
    retire(D3D12_RETIRE_SHADER, c.fallback_vs);
    c.fallback_vs = vs;
    c.generation++;
    gpu_shader_destroy(ps);
    if (!fallback) {
        std::printf("[VP] PSO creation FAIL (0x%08lX)\n", static_cast<unsigned long>(code));
        return;
    }
    c.fallback_pso = fallback;
    c.vp_ready = 1;
    c.pipeline_failed_hash = 0;
    std::printf("[VP] pipeline ready (%d instrs)\n", static_cast<int>(n));
}
