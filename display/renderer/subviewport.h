#pragma once
// Draws into viewports narrower than the back buffer: their sizes tracked (four at most), the
// frame copy refreshed mid-frame at the first full-width back-buffer draw after them, and with
// SUBVP_RTT their pictures captured into textures of their own.
#include <cstdint>

#include "display/renderer/records.h"
#include "gpu/gpu.h"

// The VP pass's state for one frame.
struct D3d12SubviewPass {
    bool seen;      // a sub-viewport draw came before
    bool copy_made; // the mid-frame copy was recorded
};

// Before draw record `r` of the VP pass, back buffer `back` bound or not: tracks its viewport, and
// makes the mid-frame copy when it is due; true when it did (the back buffer is bound again).
bool d3d12_subview_draw(D3d12SubviewPass& pass, const D3d12DrawRecord& r, GpuTexture* back);
// Records the copies of every tracked viewport from `back` (a render target, left so) into its
// capture, made on first use.
void d3d12_subview_capture(GpuTexture* back);
// The capture a unit of w x h over guest `addr` samples: the first capture of that size when
// the guest bytes there are empty; null otherwise.
GpuTexture* d3d12_subview_for_unit(uint32_t addr, uint32_t width, uint32_t height);
// SUBVP_DBG (looked up each time): the capture lines.
bool d3d12_subvp_dbg();
