#pragma once
// GCM_GUEST_FB: a guest framebuffer in RSX local memory shown over the back buffer's top-left
// corner, read every frame through an upload buffer. Rows outside guest memory are black.
#include <cstdint>

#include "display/renderer/replay_settings.h"
#include "gpu/gpu.h"

// The w x h picture (already cut to the back buffer) of setting `s` into RGBA8 rows `pitch` bytes
// apart: A8R8G8B8 guest pixels as R, G, B from bytes 1, 2, 3 and alpha 255.
void d3d12_guest_fb_fill(uint8_t* dst, uint32_t pitch, const D3d12GuestFbSetting& s, uint32_t w, uint32_t h);
// The replay's step after its passes: once a run reads the setting and makes the buffer; then
// every frame fills it and copies it into `back` (a render target, left so).
void d3d12_guest_fb_present(GpuTexture* back);
