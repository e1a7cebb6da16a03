/*
 * Translates a draw's recorded guest render state into Direct3D 12 pipeline terms.
 * ld_pipeline_words maps the record and the vertex layout to a flat block of 32-bit words, and
 * ld_pipeline_desc checks such words and joins them with the root signature and shaders. Because
 * the words hold no pointers, the same block can be hashed into the library key, kept on disk and
 * turned into a description again in a later run. The functions share no mutable state, and guest
 * values they do not know fall back to a default instead of failing.
 */
#include "live_draw/pso_desc.h"

#include <cstdio>
#include <cstring>

namespace {

// Direct3D 12 blend numbers.
enum D3dBlend : uint32_t {
    B_ZERO = 1,
    B_ONE,
    B_SRC_COLOR,
    B_INV_SRC_COLOR,
    B_SRC_ALPHA,
    B_INV_SRC_ALPHA,
    B_DEST_ALPHA,
    B_INV_DEST_ALPHA,
    B_DEST_COLOR,
    B_INV_DEST_COLOR,
    B_SRC_ALPHA_SAT,
    // Direct3D 12 has no blend factors 12 and 13, hence the explicit number.
    B_BLEND_FACTOR = 14,
    B_INV_BLEND_FACTOR,
};
enum D3dBlendOp : uint32_t { OP_ADD = 1, OP_SUBTRACT, OP_REV_SUBTRACT, OP_MIN, OP_MAX };
enum D3dStencilOp : uint32_t {
    S_KEEP = 1,
    S_ZERO,
    S_REPLACE,
    S_INCR_SAT,
    S_DECR_SAT,
    S_INVERT,
    S_INCR,
    S_DECR,
};

// Guest comparisons 0x200 to 0x206 run in the same order as Direct3D's 1 to 7, so subtracting
// 0x1FF converts them: 0x203, less or equal, gives 4.
constexpr uint32_t kCompareBase = 0x1FF, kCompareFirst = 0x200, kCompareLast = 0x206;
constexpr uint32_t kCullFront = 0x404, kCullBack = 0x405, kFrontCcw = 0x901;
// One attribute slot is a float4: four floats of 4 bytes.
constexpr uint32_t kSlotBytes = 16;
constexpr uint32_t kNoRestart = 0;

// Indexed by semantic index, which ld_pipeline_desc checks against GPU_MAX_INPUTS first.
const char* const kAttr[GPU_MAX_INPUTS] = {"ATTR0",  "ATTR1",  "ATTR2",  "ATTR3", "ATTR4",  "ATTR5",
                                           "ATTR6",  "ATTR7",  "ATTR8",  "ATTR9", "ATTR10", "ATTR11",
                                           "ATTR12", "ATTR13", "ATTR14", "ATTR15"};

// COLOR_MASK holds blue in bit 0, green in bit 8, red in bit 16 and alpha in bit 24.
uint32_t write_mask_of(uint32_t color_mask) {
    // Direct3D wants red in bit 0, then green, blue and alpha. So 0x00010000 (red) gives 1,
    // 0x00000001 (blue) gives 4 and 0x01010101 gives 0xF.
    return (color_mask >> 16 & 1) | (color_mask >> 8 & 1) << 1 | (color_mask & 1) << 2 |
           (color_mask >> 24 & 1) << 3;
}

} // namespace

// The guest numbers are OpenGL's. Direct3D 12 refuses colour factors in the alpha slots, so 0x306
// gives B_DEST_COLOR (9) for colour but B_DEST_ALPHA (7) with `alpha` set. Guest 1 shares the
// default with unknown numbers.
uint32_t ld_blend_factor(uint32_t guest, bool alpha) {
    switch (guest) {
    case 0:
        return B_ZERO;
    case 0x300:
        return alpha ? B_SRC_ALPHA : B_SRC_COLOR;
    case 0x301:
        return alpha ? B_INV_SRC_ALPHA : B_INV_SRC_COLOR;
    case 0x302:
        return B_SRC_ALPHA;
    case 0x303:
        return B_INV_SRC_ALPHA;
    case 0x304:
        return B_DEST_ALPHA;
    case 0x305:
        return B_INV_DEST_ALPHA;
    case 0x306:
        return alpha ? B_DEST_ALPHA : B_DEST_COLOR;
    case 0x307:
        return alpha ? B_INV_DEST_ALPHA : B_INV_DEST_COLOR;
    case 0x308:
        return B_SRC_ALPHA_SAT;
    case 0x8001:
    case 0x8003:
        return B_BLEND_FACTOR;
    case 0x8002:
    case 0x8004:
        return B_INV_BLEND_FACTOR;
    default:
        return B_ONE;
    }
}

// Add, 0x8006, has no case of its own and comes out of the default.
uint32_t ld_blend_op(uint32_t guest) {
    switch (guest) {
    case 0x8007:
        return OP_MIN;
    case 0x8008:
        return OP_MAX;
    case 0x800A:
        return OP_SUBTRACT;
    case 0x800B:
        return OP_REV_SUBTRACT;
    default:
        return OP_ADD;
    }
}

// Always, 0x207, lies just past the range and takes the fallback, as unknown values do.
uint32_t ld_compare(uint32_t guest) {
    return guest >= kCompareFirst && guest <= kCompareLast ? guest - kCompareBase : GPU_COMPARE_ALWAYS;
}

// Keep, 0x1E00, comes out of the default. 0x1E02 and 0x1E03 stop at the ends of the range, while
// 0x8507 and 0x8508 wrap round.
uint32_t ld_stencil_op(uint32_t guest) {
    switch (guest) {
    case 0:
        return S_ZERO;
    case 0x1E01:
        return S_REPLACE;
    case 0x1E02:
        return S_INCR_SAT;
    case 0x1E03:
        return S_DECR_SAT;
    case 0x150A:
        return S_INVERT;
    case 0x8507:
        return S_INCR;
    case 0x8508:
        return S_DECR;
    default:
        return S_KEEP;
    }
}

LdPipelineWords ld_pipeline_words(const PsoStateRecord& record, const LdVertexInputs* inputs, bool packed,
                                  bool has_depth) {
    const uint32_t* w = record.w;
    // Zeroed first because the words are hashed and stored whole: a field that the branches below
    // leave out must still have a fixed value.
    LdPipelineWords p{};
    if (!inputs) {
        p.input_count = GPU_MAX_INPUTS;
        for (uint32_t i = 0; i < GPU_MAX_INPUTS; i++)
            p.semantic_index[i] = i, p.input_offset[i] = kSlotBytes * i;
        p.stride = kSlotBytes * GPU_MAX_INPUTS;
    } else {
        p.input_count = inputs->count < GPU_MAX_INPUTS ? inputs->count : GPU_MAX_INPUTS;
        for (uint32_t i = 0; i < p.input_count; i++) {
            // The mask keeps the register within 0 to 15, which ld_pipeline_desc requires. It
            // works because GPU_MAX_INPUTS is a power of two.
            uint32_t r = inputs->reg[i] & (GPU_MAX_INPUTS - 1);
            p.semantic_index[i] = r;
            // For registers 0, 3 and 8, packed offsets are 0, 16 and 32 with a stride of 48;
            // unpacked they are 0, 48 and 128 with a stride of 256.
            p.input_offset[i] = kSlotBytes * (packed ? i : r);
        }
        p.stride = kSlotBytes * (packed ? p.input_count : GPU_MAX_INPUTS);
    }
    p.topology_class = GPU_CLASS_TRIANGLE;
    p.blend_enable = w[LD_PSO_BLEND];
    p.src = ld_blend_factor(w[LD_PSO_SRC_COLOR], false);
    p.dst = ld_blend_factor(w[LD_PSO_DST_COLOR], false);
    p.op = ld_blend_op(w[LD_PSO_EQ_COLOR]);
    p.src_alpha = ld_blend_factor(w[LD_PSO_SRC_ALPHA], true);
    p.dst_alpha = ld_blend_factor(w[LD_PSO_DST_ALPHA], true);
    p.op_alpha = ld_blend_op(w[LD_PSO_EQ_ALPHA]);
    p.write_mask = write_mask_of(w[LD_PSO_COLOR_MASK]);
    p.cull = !w[LD_PSO_CULL]                     ? GPU_CULL_NONE
             : w[LD_PSO_CULL_FACE] == kCullBack  ? GPU_CULL_BACK
             : w[LD_PSO_CULL_FACE] == kCullFront ? GPU_CULL_FRONT
                                                 : GPU_CULL_NONE;
    p.front_ccw = w[LD_PSO_FRONT_FACE] == kFrontCcw;
    p.depth_clamp = 1; // depth clip off
    p.has_depth = has_depth;
    if (has_depth) {
        p.depth_test = w[LD_PSO_DEPTH_TEST];
        p.depth_write = w[LD_PSO_DEPTH_WRITE];
        p.depth_func = ld_compare(w[LD_PSO_DEPTH_FUNC]);
        p.stencil_enable = w[LD_PSO_STENCIL];
        // With stencil off, its masks and operations stay 0, so settings that have no effect do
        // not alter the words.
        if (p.stencil_enable) {
            p.stencil_read = w[LD_PSO_STENCIL_READ];
            p.stencil_write = w[LD_PSO_STENCIL_WRITE];
            const uint32_t front[4] = {
                ld_stencil_op(w[LD_PSO_STENCIL_FAIL]), ld_stencil_op(w[LD_PSO_STENCIL_ZFAIL]),
                ld_stencil_op(w[LD_PSO_STENCIL_ZPASS]), ld_compare(w[LD_PSO_STENCIL_FUNC])};
            const uint32_t back[4] = {ld_stencil_op(w[LD_PSO_BACK_FAIL]), ld_stencil_op(w[LD_PSO_BACK_ZFAIL]),
                                      ld_stencil_op(w[LD_PSO_BACK_ZPASS]), ld_compare(w[LD_PSO_BACK_FUNC])};
            std::memcpy(p.front, front, sizeof front);
            // With one-sided stencil the back faces repeat the front's operations and function,
            // and the record's back values are ignored.
            std::memcpy(p.back, w[LD_PSO_TWO_SIDED] ? back : front, sizeof front);
        }
    }
    // A record that names no target still gets one. Larger counts are cut to GPU_MAX_TARGETS,
    // since ld_pipeline_desc refuses more.
    uint32_t targets = w[LD_PSO_TARGETS] ? w[LD_PSO_TARGETS] : 1;
    p.color_count = targets < GPU_MAX_TARGETS ? targets : GPU_MAX_TARGETS;
    p.color_format = w[LD_PSO_HALF_FLOAT] ? GPU_FORMAT_RGBA16F : GPU_FORMAT_RGBA8;
    p.strip_cut = kNoRestart; // the vertex fetch turns restarts into lists
    return p;
}

bool ld_pipeline_desc(const LdPipelineWords& w, GpuRootSignature* root, GpuShader* vs, GpuShader* ps,
                      GpuPipelineDesc* out) {
    // The words may come from the prewarm file as well as from ld_pipeline_words, so the counts
    // and indices that address arrays are checked here. `*out` is written only on success.
    if (w.input_count > GPU_MAX_INPUTS || w.color_count > GPU_MAX_TARGETS ||
        w.topology_class > GPU_CLASS_TRIANGLE)
        return false;
    GpuPipelineDesc d{};
    d.root = root, d.vs = vs, d.ps = ps;
    d.input_count = w.input_count;
    for (uint32_t i = 0; i < w.input_count; i++) {
        if (w.semantic_index[i] >= GPU_MAX_INPUTS) return false;
        d.inputs[i] = {kAttr[w.semantic_index[i]], GPU_VERTEX_FLOAT4, w.input_offset[i]};
    }
    d.stride = w.stride;
    d.topology_class = static_cast<GpuTopologyClass>(w.topology_class);
    d.blend = {w.blend_enable != 0, w.src,       w.dst,      w.op,
               w.src_alpha,         w.dst_alpha, w.op_alpha, w.write_mask & 0xF};
    // An unknown cull value becomes none rather than a refusal, just as the colour format below
    // becomes RGBA8 unless it is RGBA16F.
    d.cull = w.cull <= GPU_CULL_BACK ? static_cast<GpuCull>(w.cull) : GPU_CULL_NONE;
    d.front_ccw = w.front_ccw != 0;
    d.depth_test = w.depth_test != 0;
    d.depth_write = w.depth_write != 0;
    d.has_depth = w.has_depth != 0;
    d.depth_clamp = w.depth_clamp != 0;
    d.depth_func = w.depth_func;
    d.stencil.enable = w.stencil_enable != 0;
    // Only the low 8 bits of a mask are kept: 0xFFFFFFFF becomes 0xFF.
    d.stencil.read_mask = static_cast<uint8_t>(w.stencil_read);
    d.stencil.write_mask = static_cast<uint8_t>(w.stencil_write);
    d.stencil.front = {w.front[0], w.front[1], w.front[2], w.front[3]};
    d.stencil.back = {w.back[0], w.back[1], w.back[2], w.back[3]};
    d.color_count = w.color_count;
    d.color_format = w.color_format == GPU_FORMAT_RGBA16F ? GPU_FORMAT_RGBA16F : GPU_FORMAT_RGBA8;
    d.strip_cut = w.strip_cut;
    *out = d;
    return true;
}

LdLibraryKey ld_library_key(uint64_t vs_hash, uint32_t vs_length, uint64_t ps_hash, uint32_t ps_length,
                            const PsoStateRecord& record, const LdPipelineWords& words) {
    LdLibraryKey k;
    // The shifts put the lengths in different bits of the hash: lengths 0x1000 and 0x800 flip bit
    // 52 and bit 31.
    k.lo = vs_hash ^ (uint64_t{vs_length} << 40) ^ (uint64_t{ps_length} << 20);
    // The words are hashed as raw bytes, which works because the struct is 64 words without
    // padding. Adding or reordering a field changes the keys, and pipelines saved under the old
    // names are no longer found.
    k.hi = ld_fnv1a(ld_fnv1a(ps_hash, record.w, sizeof record.w), &words, sizeof words);
    return k;
}

void ld_library_name(const LdLibraryKey& key, char out[33]) {
    // Zero padding keeps the name at 32 digits plus the terminator: lo 1 and hi 0x2A give
    // 0000000000000001000000000000002a.
    std::snprintf(out, 33, "%016llx%016llx", static_cast<unsigned long long>(key.lo),
                  static_cast<unsigned long long>(key.hi));
}
