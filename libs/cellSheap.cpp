// cellSheap: bump heaps over guest memory the game gives; freed space is not handed out again.
#include <cstdio>

#include "libs/cellSpursJq.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

namespace {

// Three words: base, size and alignment.
constexpr uint32_t kRecordBytes = 12;

struct Allocation {
    uint32_t address, size;
};

// `used` is an offset from base that only grows during a heap's life. The first allocation_count
// entries of the table are the live blocks, in the order they were handed out.
struct Sheap {
    uint32_t in_use;
    uint32_t base, size, alignment, used;
    Allocation allocations[SHEAP_ALLOCATIONS];
    int32_t allocation_count;
};

Sheap g_heaps[SHEAP_HEAPS];

// The alignment must be a power of two: 100 with 16 gives 112. The mask is widened before it is
// inverted, so the upper 32 bits of v survive.
uint64_t round_up(uint64_t v, uint32_t alignment) {
    return (v + alignment - 1) & ~uint64_t{alignment - 1};
}

// Turns a guest id into a heap; an id out of range or one already finalised gives null.
Sheap* heap_of(uint64_t r) {
    uint32_t id = hle_u32(r);
    if (id >= SHEAP_HEAPS || !g_heaps[id].in_use) return nullptr;
    return &g_heaps[id];
}

} // namespace

uint64_t cellSheapInitialize(HLE_ARGS) {
    std::printf("[cellSheap] Initialize()\n");
    uint32_t record = hle_u32(r3), id_out = hle_u32(r4);
    if (!record || !id_out || !vm_base || !vm_in_guest_space(record, kRecordBytes) ||
        !vm_in_guest_space(id_out, 4))
        return SHEAP_EINVAL;
    uint32_t base = vm_read32(record), size = vm_read32(record + 4), alignment = vm_read32(record + 8);
    if (!base || !size || !vm_in_guest_space(base, size)) return SHEAP_EINVAL;
    // The default must be set before the power-of-two test, because 0 would pass it and then break
    // round_up. A value such as 24 fails, since 24 & 23 is 16.
    if (!alignment) alignment = SHEAP_DEFAULT_ALIGN;
    if (alignment & (alignment - 1)) return SHEAP_EALIGN;
    for (uint32_t id = 0; id < SHEAP_HEAPS; id++) {
        Sheap& h = g_heaps[id];
        if (h.in_use) continue;
        // Clears the offset and block table left by an earlier heap in this slot.
        h = Sheap{};
        h.in_use = 1;
        h.base = base;
        h.size = size;
        h.alignment = alignment;
        hle_store_be32(id_out, id);
        return 0;
    }
    return SHEAP_ENOMEM;
}

uint64_t cellSheapFinalize(HLE_ARGS) {
    std::printf("[cellSheap] Finalize(%u)\n", hle_u32(r3));
    Sheap* h = heap_of(r3);
    if (!h) return SHEAP_EINVAL;
    // Releases the slot only; the guest memory is untouched.
    h->in_use = 0;
    return 0;
}

uint64_t cellSheapAllocate(HLE_ARGS) {
    Sheap* h = heap_of(r3);
    if (!h) return 0;
    // With 32 bytes used and an alignment of 16, a request for 100 takes offset 32 and 112 bytes,
    // leaving `used` at 144.
    uint64_t offset = round_up(h->used, h->alignment), bytes = round_up(hle_u32(r4), h->alignment);
    // In 64 bits: a size near 4 GB rounded up must not wrap below the heap's end.
    if (offset + bytes > h->size || h->allocation_count >= static_cast<int32_t>(SHEAP_ALLOCATIONS)) return 0;
    uint32_t block = h->base + static_cast<uint32_t>(offset);
    h->allocations[h->allocation_count++] = {block, static_cast<uint32_t>(bytes)};
    h->used = static_cast<uint32_t>(offset + bytes);
    return block;
}

uint64_t cellSheapFree(HLE_ARGS) {
    Sheap* h = heap_of(r3);
    if (!h) return SHEAP_EINVAL;
    uint32_t address = hle_u32(r4);
    for (int32_t i = 0; i < h->allocation_count; i++) {
        if (h->allocations[i].address != address) continue;
        // Closes the gap so the live entries stay contiguous; `used` is not lowered.
        for (int32_t j = i + 1; j < h->allocation_count; j++)
            h->allocations[j - 1] = h->allocations[j];
        h->allocation_count--;
        return 0;
    }
    return SHEAP_EINVAL;
}

uint64_t cellSheapQueryFree(HLE_ARGS) {
    Sheap* h = heap_of(r3);
    uint32_t out = hle_u32(r4);
    if (!h || !out || !vm_in_guest_space(out, 4)) return SHEAP_EINVAL;
    uint64_t used = round_up(h->used, h->alignment);
    // Space behind the bump offset only, so freeing a block does not raise the figure.
    hle_store_be32(out, used >= h->size ? 0 : static_cast<uint32_t>(h->size - used));
    return 0;
}
