#pragma once
// A draw's pipeline description from its state record and vertex layout, in the seam's terms; its
// fixed word form (what the library key hashes and the prewarm list keeps), and the library key.
#include <cstdint>

#include "gpu/gpu.h"
#include "live_draw/draw_identity.h"

// The vertex program's inputs as the vertex fetch lays them out: `count` attribute registers;
// packed, attribute i sits at 16 x i, else every vertex holds all 16 slots.
struct LdVertexInputs {
    uint32_t count;
    uint8_t reg[GPU_MAX_INPUTS];
};

// The description without its pointers and names, every field a little-endian 32-bit word; the
// inputs are "ATTR<semantic index>" float4s.
struct LdPipelineWords {
    uint32_t input_count;
    uint32_t semantic_index[GPU_MAX_INPUTS];
    uint32_t input_offset[GPU_MAX_INPUTS];
    uint32_t stride, topology_class;
    uint32_t blend_enable, src, dst, op, src_alpha, dst_alpha, op_alpha, write_mask;
    uint32_t cull, front_ccw, depth_test, depth_write, depth_func, has_depth, depth_clamp;
    uint32_t stencil_enable, stencil_read, stencil_write;
    uint32_t front[4], back[4]; // fail, depth-fail, pass, function
    uint32_t color_count, color_format, strip_cut;
};
static_assert(sizeof(LdPipelineWords) == 64 * 4);

// The words for a draw of `record`: `inputs` null gives 16 elements, a count of 0 none at all.
// Depth and stencil only with the live depth target (`has_depth`), whose format is the seam's one.
LdPipelineWords ld_pipeline_words(const PsoStateRecord& record, const LdVertexInputs* inputs, bool packed,
                                  bool has_depth);
// The seam's description of `words` with its root signature and shaders. False when the words
// are out of range (more inputs or targets than the seam has).
bool ld_pipeline_desc(const LdPipelineWords& words, GpuRootSignature* root, GpuShader* vs, GpuShader* ps,
                      GpuPipelineDesc* out);

// Direct3D 12 numbers of the guest's blend factors (the alpha twin for alpha factors), equations,
// comparisons and stencil operations.
uint32_t ld_blend_factor(uint32_t guest, bool alpha);
uint32_t ld_blend_op(uint32_t guest);
uint32_t ld_compare(uint32_t guest);
uint32_t ld_stencil_op(uint32_t guest);

struct LdLibraryKey {
    uint64_t lo, hi;
};
// Low half from the vertex text's hash and both lengths; high half the FNV-1a chain from the pixel
// text's hash over the record and the words.
LdLibraryKey ld_library_key(uint64_t vs_hash, uint32_t vs_length, uint64_t ps_hash, uint32_t ps_length,
                            const PsoStateRecord& record, const LdPipelineWords& words);
// The library's name of a key: 32 lower-case hexadecimal digits, low half first.
void ld_library_name(const LdLibraryKey& key, char out[33]);
