#pragma once
// Pictures of what the renderer shows: binary PPM files (P6, 8 bits a channel) of a texture read
// back from the GPU, on request (PS3_SHOT_REQ) and every N frames (LD_FRAME_DUMP).
#include <cstdint>
#include <cstdio>

#include "gpu/gpu.h"

struct LiveDrawContext;
// The surface dump's extras: the raw-bytes and written lines, the alpha file (LD_DUMP_ALPHA), and
// a count when the file cannot be written.
constexpr uint32_t LD_DUMP_RAW_LINE = 1;
// The picture goes through a temporary file renamed over `path` (a name an outside program gave).
constexpr uint32_t LD_DUMP_REPLACE = 2;
// Reads `texture` (w x h of `format`, in `state`, left so) back and writes it to `path`; the count
// of non-black pixels, or -1 when it failed. Ends the frame's list and opens it again. The
// pixels' hash is kept as the last dump hash.
int64_t ld_texture_dump(LiveDrawContext* c, GpuTexture* texture, GpuFormat format, GpuState state, uint32_t w,
                        uint32_t h, const char* path, uint32_t flags = 0);
// The same picture written to an open stream (a pipe); -1 when it failed.
int64_t ld_texture_dump_to(LiveDrawContext* c, GpuTexture* texture, GpuFormat format, GpuState state,
                           uint32_t w, uint32_t h, FILE* stream);
// Live surface `surface` at its host size; the count of non-black pixels, or -1.
int64_t ld_surface_dump(LiveDrawContext* c, const char* path, int32_t surface);
// The 64-bit FNV-1a hash (of this renderer's own basis) of the last dump's RGB bytes.
uint64_t ld_last_dump_hash();
// A texel as 8-bit RGB: RGBA8 copied, each RGBA16F half (little-endian) v tone-mapped to
// v / (1 + v) (infinity and NaN as the largest half, negatives 0).
void ld_dump_pixel_rgb8(const uint8_t* texel, GpuFormat format, uint8_t out[3]);
