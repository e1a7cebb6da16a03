#pragma once
// A timestamp query heap with the mapped readback buffer its queries resolve into, query i at
// byte 8 x i: what the frame times and the per-pass times both keep.
#include <cstdint>

#include "gpu/gpu.h"

struct LdTimestampHeap {
    GpuQueryHeap* heap;
    GpuBuffer* readback;
    const uint64_t* ticks; // the mapped readback, one value a query
    uint64_t frequency;    // ticks a second
};
// `queries` timestamps; false (nothing kept) when the queue has no timestamp frequency or either
// object cannot be made.
bool ld_timestamp_heap_make(GpuDevice* device, uint32_t queries, LdTimestampHeap* out);
// Queries first..first+count-1 into their places of the readback.
void ld_timestamp_resolve(GpuCommandList* list, const LdTimestampHeap& t, uint32_t first, uint32_t count);
