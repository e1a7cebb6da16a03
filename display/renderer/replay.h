#pragma once
// The record passes of one replay: off-screen targets made ready, pipelines compiled in a
// prepass, then the host-vertex pass and the VP pass drawn into the command list that the frame
// shell opened with the back buffer bound and cleared.
#include <cstdint>

#include "gpu/gpu.h"

struct D3d12Viewport {
    uint32_t x, y, w, h;
};

// A draw's viewport: its own when at least 2 x 2 and inside the target (half a pixel of
// overhang allowed), else the whole target.
D3d12Viewport d3d12_draw_viewport(const uint32_t vp[4], uint32_t target_w, uint32_t target_h);
// The host-vertex pass's transform: constants c0-c3 when any is non-zero (true), else the identity.
bool d3d12_host_mvp(float mvp[16]);
// Records every pass of the frame's records; `back` is the bound back buffer.
void d3d12_replay_records(GpuTexture* back);
