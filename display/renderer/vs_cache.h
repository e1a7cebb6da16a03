#pragma once
// Vertex shaders of the game's vertex programs: a cache of sixteen translated and compiled
// programs keyed by a hash of their bytes, and the VP pipeline whose fallback shader and pipeline
// states serve draws without a cached shader or a fragment-program pipeline.
#include <cstdint>

#include "gpu/gpu.h"
#include "rsx/method_state.h"

constexpr uint32_t D3D12_VS_SLOTS = 16;
constexpr uint32_t D3D12_FAILED_HASHES = 64;

// Hashes of inputs that failed to compile, the oldest forgotten first: a failing input is not
// compiled again until its bytes change.
struct D3d12FailedHashes {
    uint32_t hashes[D3D12_FAILED_HASHES];
    uint32_t count;
};
bool d3d12_failed_seen(const D3d12FailedHashes* failed, uint32_t hash);
void d3d12_failed_note(D3d12FailedHashes* failed, uint32_t hash);

struct D3d12VsCacheEntry {
    uint32_t hash;  // never 0
    GpuShader* code;
    uint32_t reads_c0_3;
};

struct D3d12VsCache {
    D3d12VsCacheEntry entries[D3D12_VS_SLOTS];
    uint32_t count;
    uint32_t inserted;  // insertions so far: the oldest entry is inserted % 16 once full
    D3d12FailedHashes failed;
    // The last program hashed: its state, generation, start and length; its hash and slot.
    const RsxMethodState* memo_state;
    uint32_t memo_generation, memo_start, memo_length, memo_hash, memo_slot;
    uint64_t misses;  // replayed draws whose slot had changed program: drawn with the fallback
    uint64_t lookups, compiles;  // draws that asked for a shader; translations that were compiled
    // The VP pipeline.
    uint32_t vp_ready;
    GpuShader* fallback_vs;
    uint32_t generation;
    GpuPipeline* fallback_pso;
    GpuPipeline* colour_pso;
    uint32_t pipeline_failed_hash;  // the store that last failed to build; retried when it changes
};

// FNV-1a over the bytes, 0 taken as 1.
uint32_t d3d12_program_hash(const void* bytes, uint32_t length);
// The cache slot of the state's vertex program, translated and compiled on first sight; -1 for
// none, a failed translation or a failed compile (remembered until the program changes).
int32_t d3d12_vs_for_draw(const RsxMethodState* state);
// The hash of slot `vs_idx`, 0 for -1.
uint32_t d3d12_vs_slot_hash(int32_t vs_idx);
// The shader of a record's slot when it still holds the program recorded, else null (counted).
GpuShader* d3d12_vs_of_record(int32_t vs_idx, uint32_t hash);
// A pipeline over the VP pass's vertices (sixteen float4 attributes, triangles) and the VP root;
// the rest is the caller's.
GpuPipelineDesc d3d12_vp_pipeline_desc(GpuShader* vs, GpuShader* ps);
// Builds the fallback vertex shader and pipeline states from the current state's whole store.
void d3d12_vp_pipeline_init();
