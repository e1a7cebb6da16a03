#pragma once
// Textures in the frame replay: the view each texture unit of a draw gets (an off-screen target,
// a cached texture or a null view), the 96-entry cache that uploads guest textures and finds them
// again by a sampled hash, and the glyph atlas of the host-vertex pass.
#include <cstdint>

#include "display/renderer/records.h"
#include "gpu/gpu.h"

constexpr uint32_t D3D12_TEX_CUBE_FACES = 6;

// FNV-1a over about 1024 words sampled from `size` bytes at `src` (host byte order).
uint32_t d3d12_tex_hash(const uint8_t* src, uint32_t size);
// Guest bytes between the faces of a cube: its mip chain, rounded up to 128 bytes. 0 for a size
// past 32 bits.
uint64_t d3d12_tex_face_stride(uint32_t format, uint32_t width, uint32_t height, uint32_t mips);
// The unit's cube flag for the cache and the shaders: bound, a cube, and RSX_CUBE_TEX not 0.
bool d3d12_tex_unit_cube(const D3d12TexUnit& unit);
// Units 0-3 of a record that hold a cube map; 0 with RSX_CUBE_TEX=0.
uint32_t d3d12_record_cube_mask(const D3d12DrawRecord& r);
// Clears every entry's validated flag: the start of a replay's texture work.
void d3d12_tex_frame_begin();
// Writes the views of record `index`'s four units into its heap places and its `tex_rt` entries.
void d3d12_tex_write_views(uint32_t index);
// Null views into places first..first+count-1: the places of records that are no VP draw and the
// ones past the last record, which the VP table's upper units read, never name a released texture.
void d3d12_tex_null_views(uint32_t first, uint32_t count);
// Uploads the glyph atlas into view place 0 when it is bound and changed or not yet uploaded.
void d3d12_glyph_upload();
