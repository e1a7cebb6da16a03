// The fragment-program pipeline cache. A full cache replaces its oldest entry in place; the
// pipeline state it drops waits on the retire list for the frame that may still use it.
#include "display/renderer/pipeline_cache.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "display/renderer/gpu_wait.h"
#include "display/renderer/pipeline_diag.h"
#include "display/renderer/state.h"
#include "display/renderer/texture_bind_diag.h"
#include "rsx/fp_analysis.h"
#include "rsx/fp_decode.h"
#include "rsx/fp_translate.h"
#include "rsx/gcm_io.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kText = 0x8000, kPsoErrorBytes = 1024;
constexpr uint32_t kNoControl = 0xFFFFFFFF, kLocationLocal = 1;
constexpr int kFailLines = 16, kReadyLines = 32, kCubeLines = 4;
constexpr uint32_t kMaxTargets = 4;
constexpr float kAlphaIdentity[4] = {0, 1, 0, 0};  // window position y unchanged

std::atomic<int> g_decompile_lines{0}, g_compile_lines{0}, g_pso_lines{0}, g_ready_lines{0}, g_cube_lines{0};
EnvSwitch g_fp_off{"FP_OFF", ENV_SET};
EnvSwitch g_cull_off{"CULL_OFF", ENV_SET};
EnvSwitch g_cull_flip{"CULL_FLIP", ENV_SET};
EnvSwitch g_cmask_force{"CMASK_FORCE", ENV_SET};
EnvSwitch g_depth_off{"DEPTH_OFF", ENV_SET_NOT_0};
// Every translation writes into this one buffer, so d3d12_pso_for_draw must not run on two threads
// at once.
char g_text[kText];

bool constbuf_hash_all() {
    const char* v = env_get("FP_CONSTBUF");
    return v && v[0] == '0';
}

// The program bytes of `fp` in guest memory (at most 4096, fewer at the top of the guest space).
const uint8_t* program(uint32_t fp, uint32_t* bytes) {
    *bytes = 0;
    if (!fp || !vm_base) return nullptr;
    // The low two bits of `fp` name the memory and the rest is the offset: 0x12341 is offset
    // 0x12340 in local memory.
    uint64_t address = cellGcmResolveLocated64((fp & 3) == kLocationLocal, fp & ~3u);
    if (address >= VM_GUEST_SPACE) return nullptr;
    uint64_t room = VM_GUEST_SPACE - address;
    *bytes = static_cast<uint32_t>(room < D3D12_FP_MAX_BYTES ? room : D3D12_FP_MAX_BYTES);
    return vm_base + address;
}

// Embedded constants of a program, or more than the slot holds (then translated in place).
uint32_t constant_count(const uint8_t* p, uint32_t bytes) {
    uint32_t n = shader_fp_constants(p, bytes, nullptr);
    // The failure answer is turned into a count just above the limit, so callers need a single
    // comparison for both "too many" and "could not be counted".
    return n == kNoControl ? D3D12_FP_SLOT_CONSTANTS + 1 : n;
}

uint32_t key_hash(const D3d12PsoKey& k) { return d3d12_program_hash(&k, sizeof k); }

D3d12PsoCache& pso_cache() { return d3d12_backend.pso; }

GpuPipeline* fail(uint32_t h) {
    // Noting the key's hash makes later draws with the same key return null at once, instead of
    // translating and compiling again each time.
    d3d12_failed_note(&pso_cache().failed, h);
    return nullptr;
}

GpuPipelineDesc describe(const D3d12PsoKey& k, GpuShader* vs, GpuShader* ps) {
    GpuPipelineDesc p = d3d12_vp_pipeline_desc(vs, ps);
    // Bit 0 turns culling on, bit 1 picks front faces and bit 2 the winding. A value of 5 culls
    // back faces with counter-clockwise fronts, and CULL_FLIP turns that winding round.
    p.cull = !(k.cull & 1) || g_cull_off.on() ? GPU_CULL_NONE : k.cull & 2 ? GPU_CULL_FRONT : GPU_CULL_BACK;
    p.front_ccw = ((k.cull >> 2) & 1) != (g_cull_flip.on() ? 1u : 0u);
    p.depth_clamp = true;
    // Bit 0 enables blending, four 5-bit factors start at bits 1, 6, 11 and 16, and two 3-bit
    // operations at 21 and 24. Low bits of 0x45 thus mean blending on, first factor 2 and second
    // factor 1.
    if (k.blend & 1)
        p.blend = {true,
                   (k.blend >> 1) & 0x1F,
                   (k.blend >> 6) & 0x1F,
                   (k.blend >> 21) & 7,
                   (k.blend >> 11) & 0x1F,
                   (k.blend >> 16) & 0x1F,
                   (k.blend >> 24) & 7,
                   0};
    else
        p.blend = {false, 2, 1, 1, 2, 1, 1, 0};  // one, zero, add
    // Set after the branches, because each of them assigns the whole blend structure.
    p.blend.write_mask = k.cmask;
    p.depth_test = p.depth_write = !g_depth_off.on();
    p.has_depth = true;
    p.color_count = k.nrt;
    p.color_format = static_cast<GpuFormat>(k.rtfmt);
    return p;
}

} // namespace

GpuPipeline* d3d12_pso_for_draw(int32_t vs_idx, uint32_t vs_hash, uint32_t fp, uint32_t blend, int32_t nrt,
                                GpuFormat rtfmt, uint32_t shctl, uint32_t cmask, uint32_t cull, uint32_t cube_mask) {
    D3d12BackendState& b = d3d12_backend;
    D3d12PsoCache& c = pso_cache();
    // Held between 1 and kMaxTargets: 0 or a negative count becomes 1, and 7 becomes 4.
    uint32_t targets = nrt < 2 ? 1 : nrt > static_cast<int32_t>(kMaxTargets) ? kMaxTargets : static_cast<uint32_t>(nrt);
    uint32_t bytes = 0;
    const uint8_t* p = program(fp, &bytes);
    if (!p || g_fp_off.on() || !b.device) return nullptr;
    GpuShader* vs = d3d12_vs_of_record(vs_idx, vs_hash);
    // Draws without a vertex shader of their own share the index -1 and hash 0, so they find the
    // same entry when the rest of the key agrees.
    if (!vs) vs_idx = -1, vs_hash = 0, vs = b.vs.fallback_vs;
    if (!vs) return nullptr;
    uint32_t length = shader_fp_length(p, bytes);
    if (!length) length = 64;
    c.bytes_hashed += length;
    D3d12PsoKey k{};
    // The key is compared and hashed as raw bytes, so whatever changes the pipeline must be in it
    // before the lookup. The generation keeps entries built for an earlier set of vertex shaders
    // from matching.
    k.fp = fp, k.vs_idx = vs_idx, k.vs_hash = vs_hash, k.gen = b.vs.generation, k.blend = blend, k.nrt = targets;
    k.rtfmt = rtfmt, k.shctl = shctl, k.cmask = g_cmask_force.on() ? 0xF : cmask & 0xF, k.cull = cull;
    k.cube_mask = cube_mask;
    uint32_t constants = constant_count(p, bytes);
    k.literal = constants > D3D12_FP_SLOT_CONSTANTS;
    // Constants translated into the text become part of the pipeline, so the hash must then cover
    // the whole program: a changed constant has to give a new key. The length is cut to the bytes
    // that lie in guest memory.
    k.ucode_hash = k.literal || env_cached<bool, constbuf_hash_all>() ? d3d12_program_hash(p, length > bytes ? bytes : length)
                                                                      : shader_fp_hash32(p, bytes);
    c.requests++;
    for (uint32_t i = 0; i < c.count; i++)
        if (!std::memcmp(&c.entries[i].key, &k, sizeof k)) return c.entries[i].pso;
    c.misses++;
    d3d12_pso_miss_diag(c, k);
    d3d12_cube_key_report(fp, cube_mask);
    uint32_t h = key_hash(k);
    // Tested after the lookup and before any translation, so a key known to fail costs no compile.
    if (d3d12_failed_seen(&c.failed, h)) return nullptr;
    uint32_t count = 0;
    uint32_t n = shader_fp_to_hlsl(p, bytes, kNoControl, cube_mask, k.literal ? 0 : 1, g_text, kText, &count);
    // The signed test catches 0 as well as results with the top bit set, such as 0xFFFFFFFF.
    if (static_cast<int32_t>(n) <= 0) {
        if (report_turn(g_decompile_lines, kFailLines)) std::printf("[FP] decompile fail (fp=0x%08X)\n", fp);
        return fail(h);
    }
    d3d12_fp_text_diag(fp, static_cast<uint32_t>(p - vm_base), p, bytes, g_text, n);
    if (cube_mask && report_turn(g_cube_lines, kCubeLines))
        std::fprintf(stderr, "[CUBE] fp=0x%X compiled with cube units mask 0x%X%c", fp, cube_mask, '\n');
    char error[kPsoErrorBytes] = "";
    GpuShader* ps = gpu_compile_hlsl(b.device, g_text, GPU_STAGE_PIXEL, b.vp_root, error, sizeof error);
    if (!ps) {
        if (report_turn(g_compile_lines, kFailLines))
            std::printf("[FP] PS compile FAIL (fp=0x%08X): %s\n", fp, error[0] ? error : "?");
        return fail(h);
    }
    uint32_t code = 0;
    GpuPipeline* pso = gpu_pipeline_create(b.device, describe(k, vs, ps), &code);
    // The shader is needed only to create the pipeline and is released here on success and failure
    // alike.
    gpu_shader_destroy(ps);
    if (!pso) {
        if (report_turn(g_pso_lines, kFailLines))
            std::printf("[FP] PSO FAIL (fp=0x%08X, 0x%08lX)\n", fp, static_cast<unsigned long>(code));
        return fail(h);
    }
    if (report_turn(g_ready_lines, kReadyLines)) std::printf("[FP] guest FP pipeline ready (fp=0x%08X)\n", fp);
    // Slots fill in order first. Once the cache is full, `inserted` equals the slot count, so the
    // next entry goes to slot 0, the oldest, and the one after it to slot 1.
    uint32_t slot = c.count < D3D12_PSO_SLOTS ? c.count++ : c.inserted % D3D12_PSO_SLOTS;
    c.inserted++;
    // The frame being recorded may already use the old pipeline, so it is retired under the fence
    // value that this frame will signal and not destroyed here.
    if (c.entries[slot].pso) d3d12_retire(&b.retire, D3D12_RETIRE_PIPELINE, c.entries[slot].pso, d3d12_frame_fence());
    c.entries[slot] = {k, pso};
    return pso;
}

void d3d12_fp_constants(uint32_t slot, uint32_t fp) {
    D3d12BackendState& b = d3d12_backend;
    if (slot >= D3D12_MAX_RECORDS || !b.fp_constants) return;
    uint32_t bytes = 0;
    const uint8_t* p = program(fp, &bytes);
    if (!p) return;
    uint32_t n = constant_count(p, bytes);
    // Such a program has its constants in the translated text, so there is nothing to put in the
    // slot.
    if (n > D3D12_FP_SLOT_CONSTANTS) return;
    // The parity selects one of two halves with a slot for each record: parity 1 and slot 3 lie
    // D3D12_MAX_RECORDS + 3 slots from the start.
    auto* out = reinterpret_cast<float(*)[4]>(b.fp_constants + (uint64_t{b.vp_parity & 1} * D3D12_MAX_RECORDS + slot) *
                                                                   D3D12_FRAG_CONST_SLOT_BYTES);
    shader_fp_extract_fpk(p, bytes, out, n);
    // The identity follows the last constant: row 3 after three constants, but row 1 when there
    // are none. A slot therefore needs room for one row more than D3D12_FP_SLOT_CONSTANTS.
    std::memcpy(out[n ? n : 1], kAlphaIdentity, sizeof kAlphaIdentity);
}
