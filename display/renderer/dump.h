#pragma once
// Frame dumps as 24-bit BMP files: the back buffer of a replayed frame through the dump readback
// buffer (PRISMOTE_DUMP), and any render target read back through a buffer of its own.
#include <cstdint>
#include <vector>

#include "gpu/gpu.h"

// The BMP of a w x h picture whose rows (top first) lie `pitch` bytes apart in `texels` of
// `format`: half and full floats as their absolute value capped at 1, RGBA8 as bytes.
// With `alpha_as_red` the red byte carries alpha.
std::vector<uint8_t> d3d12_bmp_encode(const uint8_t* texels, uint32_t pitch, uint32_t width, uint32_t height,
                                      GpuFormat format, bool alpha_as_red = false);
// That BMP written to `path`: whether the whole file was written.
bool d3d12_bmp_save(const char* path, const uint8_t* texels, uint32_t pitch, uint32_t width, uint32_t height,
                    GpuFormat format, bool alpha_as_red = false);
// The Direct3D format number the reports name a colour format by.
uint32_t d3d12_dxgi_number(GpuFormat format);
// Writes the dump readback buffer as "<dir>/<name>_NNN.bmp"; the replay has waited for it.
void d3d12_dump_readback_bmp();
// Reads `texture` (in `state`, left so) back on a list of its own and writes it to `path`.
void d3d12_dump_resource_bmp(GpuTexture* texture, uint32_t width, uint32_t height, GpuFormat format, GpuState state,
                             const char* path);
// The replay's dump steps, after its records: whether this frame is dumped (counting the skip
// down); the back buffer through the readback buffer on its way to the present state; once the
// list has run, the file.
bool d3d12_dump_due();
// Copies back buffer `index` (a render target, left so) into the frame copy, made on first use;
// nothing with SCREEN_AS_TEX=0. With SCREENCOPY_DUMP the end-of-frame copy (`feed_dump`) also
// fills the dump buffer: the mid-frame copy does not, as a second copy into that buffer in the
// same list would race the first (and a dumped frame's own copy).
void d3d12_screen_copy(uint32_t index, bool feed_dump = true);
// SCREEN_AS_TEX is not 0 (the default): screen copies are made and sampled.
bool d3d12_screen_as_tex();
void d3d12_dump_copy(GpuTexture* back);
void d3d12_dump_write();
// A screen copy that also filled the readback buffer (SCREENCOPY_DUMP): once the list has run,
// the file under the name "screencopy".
void d3d12_screen_copy_dump_write();
