#pragma once
// Diagnostics of recorded VP draws: vertex prints and dumps, index reports, and the reports,
// moves and position tracking of draws that sample one chosen texture.
#include <cstdint>

#include "rsx/method_state.h"

// After a VP draw of `prim` (`first`, `count` as asked) wrote `n` vertices at `vbofs` of the
// half being recorded.
void d3d12_vp_draw_diag(const RsxMethodState* state, uint32_t prim, uint32_t first, uint32_t count, bool indexed,
                        uint32_t vbofs, uint32_t n);
// Without RSX_DBG_VTX, the draws whose unit 0 samples `offset` (the texture tracked by its content)
// are the ones watched.
void d3d12_track_content_offset(uint32_t offset);
// The replay's end of frame `frame`: the tracking report, and the frame's counts start again.
void d3d12_track_frame_end(uint64_t frame);
// The clip-space point tracked so far (the mean of the current frame's tracked draws, else the
// last frame's that had any); false before any draw was tracked.
bool d3d12_tracked_point(float* x, float* y);
