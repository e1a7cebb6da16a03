#pragma once
// Switches of the VP pass: DRAWARGS reports draws, RT_REBIND binds targets again before every
// draw, RT_CLEARDBG shows off-screen clears (and with 2 every off-screen rebinding) as magenta,
// VP_TESTTRI draws a fixed triangle at every rebinding to an off-screen target.
#include <cstdint>

#include "display/renderer/records.h"
#include "gpu/gpu.h"

extern const float D3D12_MAGENTA[4];

bool d3d12_rt_rebind();
int d3d12_rt_clear_dbg();
// After a rebinding whose colour target is off-screen slot `slot` (texture `target`), the VP
// pipeline drawable or not.
void d3d12_offscreen_bound(int32_t slot, GpuTexture* target, bool drawable);
// DRAWARGS: a VP draw about to be made into bound slot `slot` (-1 the back buffer) with the
// viewport (x, y, w, h).
void d3d12_drawargs(const D3d12DrawRecord& r, int32_t slot, const uint32_t viewport[4]);
