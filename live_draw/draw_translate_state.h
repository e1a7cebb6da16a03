#pragma once
// The draw translator's pure parts: the 64-bit pipeline key of a draw, the pipeline cache found by
// key (failed builds kept, so that they are not retried), and a draw's viewport and scissor.
#include <cstdint>

#include "gpu/gpu.h"
#include "live_draw/draw_identity.h"

constexpr uint32_t LD_MAX_PSOS = 8192;
constexpr uint32_t LD_PSO_INDEX_SLOTS = 16384;

// What goes into a draw's pipeline key besides the program hash and the state record.
struct LdKeyInputs {
    uint64_t program_hash; // never 0
    uint32_t shader_control;
    uint32_t cube_mask, vtex_mask;
    uint32_t unnormalized_mask;
    uint32_t size[16][2]; // of the unnormalised units
    uint32_t shadow_mask, linear_shadow_mask;
    uint32_t shadow_code[16];
    uint32_t tap_mask;
    bool vp_inputs; // vertex feature bit 1
    uint32_t input_mask, vertex_stride, packed;
    bool buffered; // the alpha reference and colour format travel outside the pipeline
};
uint64_t ld_pipeline_key(const LdKeyInputs& in, const PsoStateRecord& record);

// The buffered mode's memo of pipeline keys: a draw whose programs, masks and state record (less
// the words that travel in the pixel constants) equal a remembered draw's takes its key without
// folding the record again. Direct-mapped; a new key replaces its slot.
constexpr uint32_t LD_PSO_KEY_MEMO_SLOTS = 256;
constexpr uint32_t LD_PSO_MEMO_KEY_WORDS = 62;
struct LdPsoMemoKey {
    uint32_t w[LD_PSO_MEMO_KEY_WORDS]; // zero where a part does not apply
};
struct LdPsoKeyMemoEntry {
    LdPsoMemoKey memo;
    uint64_t key;
    uint32_t valid;
};
struct LdPsoKeyMemo {
    LdPsoKeyMemoEntry slots[LD_PSO_KEY_MEMO_SLOTS];
};
void ld_pso_memo_key(const LdKeyInputs& in, uint64_t vp_hash, uint64_t fp_hash, const PsoStateRecord& record,
                     LdPsoMemoKey* out);
// The key of a buffered-mode draw with no unnormalised unit through the memo; *hit says whether the
// memo held it.
uint64_t ld_pipeline_key_memo(LdPsoKeyMemo* memo, const LdPsoMemoKey& memo_key, const LdKeyInputs& in,
                              const PsoStateRecord& record, bool* hit);

struct LdPsoEntry {
    uint64_t key;
    GpuPipeline* pipeline; // null: the build failed, and is not tried again
};
struct LdPsoCache {
    LdPsoEntry entries[LD_MAX_PSOS];
    uint32_t count;
    uint32_t index[LD_PSO_INDEX_SLOTS]; // 0 empty, else entry + 1
};
// The entry of `key`, or null when it is not cached.
const LdPsoEntry* ld_pso_cache_find(const LdPsoCache& cache, uint64_t key);
// Appends `key` (false when the cache holds LD_MAX_PSOS entries: nothing kept).
bool ld_pso_cache_add(LdPsoCache* cache, uint64_t key, GpuPipeline* pipeline);

struct LdRect {
    int32_t left, top, right, bottom;
};
struct LdViewport {
    float w, h;
};
// The draw's W x H: the colour clip, or the guest display size where either side is 0.
void ld_draw_extent(uint32_t clip_w, uint32_t clip_h, uint32_t guest_w, uint32_t guest_h, uint32_t* w,
                    uint32_t* h);
// The viewport of a W x H draw into a surface of guest size gw x gh at scale s (internal size
// iw x ih): the surface's internal size when its guest size is W x H exactly.
LdViewport ld_draw_viewport(uint32_t w, uint32_t h, float s, uint32_t gw, uint32_t gh, uint32_t iw,
                            uint32_t ih);
// The scissor registers (low 16 bits origin, high 16 size) over a W x H draw once either was
// written (`written`), moved by `shift` (or mirrored), then scaled by `s` into a surface of
// internal size iw x ih.
struct LdScissorInputs {
    bool written;
    uint32_t horizontal, vertical;
    uint32_t w, h;
    bool mirror;
    float shift;
    float s;
    uint32_t iw, ih;
};
LdRect ld_draw_scissor(const LdScissorInputs& in);
