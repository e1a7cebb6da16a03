#pragma once
// The upload rings of a frame set: buffers in upload memory, mapped once for the whole run, that
// the draw side writes textures, vertices, indices and program constants into. Two frames in
// flight have two sets at smaller sizes, so that both fit.
#include <cstdint>

#include "gpu/gpu.h"

enum LdRing : uint32_t {
    LD_RING_UPLOAD,
    LD_RING_VERTEX,
    LD_RING_INDEX,
    LD_RING_VP_CONSTANTS,
    LD_RING_FP_CONSTANTS,
    LD_RING_COUNT,
};

struct LdUploadRing {
    GpuBuffer* buffer;
    uint8_t* mapped;
    uint64_t size;
    uint64_t offset; // the next free byte this frame
};
struct LdFrameSet {
    LdUploadRing rings[LD_RING_COUNT];
};

// The ring's size in bytes with `frames_in_flight` sets.
uint64_t ld_ring_size(LdRing ring, uint32_t frames_in_flight);
const char* ld_ring_name(LdRing ring);
// Makes the five rings of `set`; false (nothing kept) when one cannot be made.
bool ld_frame_set_create(GpuDevice* device, uint32_t frames_in_flight, LdFrameSet* set);
void ld_frame_set_destroy(LdFrameSet* set);
