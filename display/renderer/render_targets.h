#pragma once
// Render targets: which surface a clear or draw goes to (the display's back buffer or an
// off-screen surface), and the sixteen off-screen slots that stand for those surfaces in the
// replay. A slot starts with the surface's bytes from guest memory.
#include <cstdint>

#include "gpu/gpu.h"

constexpr uint32_t D3D12_RT_MIN_SIDE = 16;
constexpr uint32_t D3D12_RT_MAX_SIDE = 2048;
constexpr uint32_t D3D12_RT_REPORTED = 8;  // slot creations that print a line
// Surface target values.
constexpr uint32_t RSX_TARGET_B = 2, RSX_TARGET_AB = 0x13, RSX_TARGET_ABC = 0x17, RSX_TARGET_ABCD = 0x1F;
constexpr uint32_t RSX_TARGET_SINGLE_MAX = 0x12;

// The colour format of a surface format word: fp16 x4, fp32 x4, fp32, else RGBA8.
GpuFormat d3d12_rt_format(uint32_t surface_format);
// The RSX offset of the current colour target, 0 for a display buffer. `width`/`height` get the
// clip size when both sides lie in 16..2048, else 0; `mrt` the offsets of surfaces B-D as far as
// the target includes them; `pitch` the pitches of the target and of the three `mrt` surfaces.
// Any output may be null.
uint32_t d3d12_rt_resolve(uint32_t* width, uint32_t* height, uint32_t mrt[3], uint32_t pitch[4]);
// The lowest slot with a texture for `offset`; -1 when none or for offset 0.
int32_t d3d12_rt_slot_find(uint32_t offset);
// Makes a slot for `offset` at that size (0: the window's) and format exist, seeded from guest
// memory rows `pitch` bytes apart (tightly packed when the pitch is shorter than a row), and
// marks it used. Records on the backend's open list. A slot it replaces goes to the retire list.
void d3d12_rt_slot_ensure(uint32_t offset, uint32_t width, uint32_t height, uint32_t format_word, uint32_t pitch);
// Guest surface rows in the slot format's byte order: RGBA8 from A, R, G, B; halves and words
// byte-swapped.
void d3d12_rt_seed_rows(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t src_pitch, uint32_t width,
                        uint32_t height, GpuFormat format);
