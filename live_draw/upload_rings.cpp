/*
 * Sizes, makes and frees the upload buffers of one frame set. Creation walks the rings in order,
 * looks up each size by ring index and keeps the buffer with its mapping; one failure undoes the
 * whole set.
 */
#include "live_draw/upload_rings.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kConstantRingBytes = 0x2100000; // 33 MiB

struct RingSize {
    const char* name;
    uint64_t one, two; // bytes with one and two frames in flight
};
// Rows stand in LdRing order, since the enum value is the index. One set takes 450 MiB; two take
// 290 MiB each, 580 MiB together.
constexpr RingSize kRings[LD_RING_COUNT] = {
    {"upload", 64 * kMiB, 64 * kMiB},
    {"vertex", 256 * kMiB, 128 * kMiB},
    {"index", 64 * kMiB, 32 * kMiB},
    {"vertex-constant", kConstantRingBytes, kConstantRingBytes},
    {"pixel-constant", kConstantRingBytes, kConstantRingBytes},
};

} // namespace

uint64_t ld_ring_size(LdRing ring, uint32_t frames_in_flight) {
    return frames_in_flight > 1 ? kRings[ring].two : kRings[ring].one;
}

const char* ld_ring_name(LdRing ring) {
    return kRings[ring].name;
}

bool ld_frame_set_create(GpuDevice* device, uint32_t frames_in_flight, LdFrameSet* set) {
    *set = {};
    for (uint32_t r = 0; r < LD_RING_COUNT; r++) {
        LdUploadRing& ring = set->rings[r];
        ring.size = ld_ring_size(static_cast<LdRing>(r), frames_in_flight);
        void* mapped = nullptr;
        ring.buffer = gpu_buffer_create(device, GPU_HEAP_UPLOAD, ring.size, &mapped);
        ring.mapped = static_cast<uint8_t*>(mapped);
        if (!ring.buffer || !ring.mapped) {
            // Rings not reached yet are still zero from the clearing above, so no stray pointer is
            // passed on.
            ld_frame_set_destroy(set);
            return false;
        }
    }
    return true;
}

void ld_frame_set_destroy(LdFrameSet* set) {
    for (LdUploadRing& ring : set->rings)
        gpu_buffer_destroy(ring.buffer);
    *set = {};
}
