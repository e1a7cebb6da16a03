#pragma once
// Gameplay clips in the default renderer's frame: the copy of a presented back buffer into a
// readback slot (before the list closes) and its fence (after the list ran).
struct GpuTexture;

void d3d12_clip_capture(GpuTexture* back);
void d3d12_clip_submitted();
