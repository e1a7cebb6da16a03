#pragma once
// IO mapping: the RSX reaches main memory only through 1 MB pages of guest memory mapped to IO
// offsets. Two page tables in GcmState translate both ways; sixteen slots record the mappings the
// library made. A mapping names guest pages inside guest memory and IO pages inside the 256 MB IO
// space, or it is refused.
#include <cstdint>

#include "rsx/gcm_state.h"

// Guest address of an IO offset, 0 when its page has no mapping (or maps to address 0). Inline:
// the walker and the renderers translate every block through it.
inline uint32_t gcm_io_to_ea(uint32_t io) {
    uint32_t page = gcm_state.io_to_ea[io >> GCM_PAGE_SHIFT].get();
    return page == GCM_PAGE_UNMAPPED ? 0 : page << GCM_PAGE_SHIFT | (io & (GCM_PAGE_SIZE - 1));
}
// IO offset of a guest address; false when its page has no mapping.
bool gcm_ea_to_io(uint32_t ea, uint32_t* io);

// Every page table entry unmapped; the slots cleared. Init and Terminate call it.
void gcm_io_reset();
// Init's mapping of its IO area to IO 0, cut to what fits (logged); fills slot 0.
void gcm_io_map_init_area(uint32_t io_address, uint32_t io_size);

// ---- entries ----
uint32_t cellGcmMapMainMemory(uint32_t ea, uint32_t size, uint32_t offset_out);
uint32_t cellGcmMapEaIoAddress(uint32_t ea, uint32_t io, uint32_t size);
uint32_t cellGcmUnmapEaIoAddress(uint32_t ea);
uint32_t cellGcmUnmapIoAddress(uint32_t io);
uint32_t cellGcmAddressToOffset(uint32_t ea, uint32_t offset_out);
uint32_t cellGcmIoOffsetToAddress(uint32_t io, uint32_t address_out);
uint32_t cellGcmGetOffsetTable(uint32_t table_out);
uint32_t cellGcmGetMaxIoMapSize();
uint32_t cellGcmReserveIoMapSize(uint32_t size);
uint32_t cellGcmUnreserveIoMapSize(uint32_t size);
// The sys_rsx layer's mapping and unmapping (no slot bookkeeping for the unmap).
uint32_t cellGcm_syscall_iomap(uint32_t ea, uint32_t io, uint32_t size);
void cellGcm_syscall_iounmap(uint32_t io, uint32_t size);


// ---- Resolve: RSX offsets to guest addresses for the renderers (inline: their hot paths) ----
constexpr uint32_t GCM_LOCAL_MARK_LIMIT = 0x3FFFFFFF;

// A main-memory offset (local 0) goes through the IO table unless AddressToOffset handed it out
// as a local offset; local 1, and an offset the IO table does not map to a non-zero page, is local.
// The same without wrapping: a local offset past the top of the guest space gives 2^32 or more.
inline uint64_t cellGcmResolveLocated64(uint32_t local, uint32_t offset) {
    uint32_t p = offset >> GCM_PAGE_SHIFT, page = gcm_state.io_to_ea[p].get();
    bool io = !local && !gcm_state.local_marks[p].get() && page - 1u < GCM_PAGE_UNMAPPED - 1u;  // neither 0 nor unmapped
    return io ? page << GCM_PAGE_SHIFT | (offset & (GCM_PAGE_SIZE - 1))
              : uint64_t{offset} + gcm_state.config.local_address.get();
}
inline uint32_t cellGcmResolveLocated(uint32_t local, uint32_t offset) {
    return static_cast<uint32_t>(cellGcmResolveLocated64(local, offset));
}
inline uint32_t cellGcmResolveOffset(uint32_t offset) { return cellGcmResolveLocated(0, offset); }
// The guest address of an IO offset mapped to a non-zero page, else 0.
inline uint32_t cellGcmResolveIO(uint32_t io) {
    uint32_t page = gcm_state.io_to_ea[io >> GCM_PAGE_SHIFT].get();
    return page != 0 && page != GCM_PAGE_UNMAPPED ? page << GCM_PAGE_SHIFT | (io & (GCM_PAGE_SIZE - 1)) : 0;
}
