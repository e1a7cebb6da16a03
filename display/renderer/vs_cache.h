#pragma once
// Vertex shaders of the game's vertex programs: a cache of sixteen translated and compiled
// programs keyed by a hash of their bytes, and the VP pipeline whose fallback shader and pipeline
// states serve draws without a cached shader or a fragment-program pipeline.
#include <cstdint>

#include "display/renderer/state.h"
#include "gpu/gpu.h"
#include "rsx/method_state.h"

bool d3d12_failed_seen(const D3d12FailedHashes* failed, uint32_t hash);
void d3d12_failed_note(D3d12FailedHashes* failed, uint32_t hash);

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
