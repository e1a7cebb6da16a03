#pragma once
// Pictures of what the renderer shows: binary PPM files (P6, 8 bits a channel) of a texture read
// back from the GPU, on request (PS3_SHOT_REQ) and every N frames (LD_FRAME_DUMP).
#include <cstdint>

#include "gpu/gpu.h"

struct LiveDrawContext;
// Reads `texture` (w x h of `format`, in `state`, left so) back and writes it to `path`; the count
// of non-black pixels, or -1 when it failed. Ends the frame's list and opens it again.
int64_t ld_texture_dump(LiveDrawContext* c, GpuTexture* texture, GpuFormat format, GpuState state, uint32_t w,
                        uint32_t h, const char* path);
// An RGBA16F texel (four little-endian halves) as 8-bit RGB.
void ld_dump_pixel_rgb8(const uint8_t* texel, GpuFormat format, uint8_t out[3]);
// The request file's path: at most 259 bytes, trailing line ends and spaces stripped; the file is
// deleted once read. False when there is no request or it names nothing.
bool ld_take_shot_request(const char* request_file, char* path, uint32_t size);
// The frame-end phases of this unit: the shot request and the synchronous frame dump.
void ld_frame_dumps(LiveDrawContext* c, int32_t surface);
