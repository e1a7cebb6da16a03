#pragma once
// Pipeline states of the game's fragment programs: translated, compiled and cached by a key of
// the draw's shaders and fixed-function state. A program's embedded constants go to the draw's
// constant slot (b1) at record time, so new constants need no new pipeline; a program with more
// constants than the slot holds is translated with literal constants and keyed over all its bytes.
#include <cstdint>

#include "display/renderer/vs_cache.h"
#include "gpu/gpu.h"

constexpr uint32_t D3D12_FP_MAX_BYTES = 4096;
// Constants the 1280-byte slot holds before the alpha word that follows them.
constexpr uint32_t D3D12_FP_SLOT_CONSTANTS = 79;

// The pipeline state of a VP draw with fragment program `fp`, or null (the caller's fallback).
// `vs_idx`/`vs_hash` as recorded: a slot that has since changed program takes the fallback
// vertex shader. A key that failed before is not tried again.
GpuPipeline* d3d12_pso_for_draw(int32_t vs_idx, uint32_t vs_hash, uint32_t fp, uint32_t blend, int32_t nrt,
                                GpuFormat rtfmt, uint32_t shctl, uint32_t cmask, uint32_t cull, uint32_t cube_mask);
// Copies the embedded constants of program `fp` into fragment constant slot `slot` of the half
// being recorded (nothing for a program translated with literal constants).
void d3d12_fp_constants(uint32_t slot, uint32_t fp);
