#pragma once
// What a draw freezes of the RSX state at record time: its blend state as one key word, and its
// vertex-program constants in the draw's constant slot.
#include <cstdint>

#include "display/renderer/records.h"
#include "rsx/method_state.h"

// Blending on, SRC_ALPHA / INV_SRC_ALPHA for colour, ONE / INV_SRC_ALPHA for alpha, ADD both.
constexpr uint32_t D3D12_BLEND_KEY_DEFAULT = 0x0126118B;

uint32_t d3d12_blend_key(const RsxMethodState* state, uint32_t enable);
// Whether the vertex shader of cache slot `vs_idx` names c0-c3; the fallback shader's answer for
// a draw without a cached shader.
uint32_t d3d12_vs_reads_c0_3(int32_t vs_idx);
// Fills the constant slot of the draw `slot` of the frame being recorded from the current state.
void d3d12_draw_constants(uint32_t slot, int32_t vs_idx, const D3d12DrawRecord* record);
