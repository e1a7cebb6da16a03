/*
 * Creates a query heap together with its readback buffer, and records the copy of a range of
 * queries from one to the other.
 */
#include "live_draw/timestamp_heap.h"

bool ld_timestamp_heap_make(GpuDevice* device, uint32_t queries, LdTimestampHeap* out) {
    *out = {};
    // Asked before anything is created, so this failure has nothing to release.
    const uint64_t frequency = gpu_timestamp_frequency(device);
    if (!frequency) return false;
    void* mapped = nullptr;
    GpuQueryHeap* heap = gpu_query_heap_create(device, queries);
    GpuBuffer* readback =
        gpu_buffer_create(device, GPU_HEAP_READBACK, uint64_t{queries} * sizeof(uint64_t), &mapped);
    // A missing mapping fails the call too; `*out` then keeps the zeros written at the top.
    if (!heap || !readback || !mapped) {
        gpu_query_heap_destroy(heap);
        gpu_buffer_destroy(readback);
        return false;
    }
    *out = {heap, readback, static_cast<const uint64_t*>(mapped), frequency};
    return true;
}

void ld_timestamp_resolve(GpuCommandList* list, const LdTimestampHeap& t, uint32_t first, uint32_t count) {
    gpu_resolve_timestamps(list, t.heap, first, count, t.readback, uint64_t{first} * sizeof(uint64_t));
}
