// Virtual-memory areas: 32 MB-granular areas handed out upwards from 0x60000000, never reused.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/vm.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_memory.h"

namespace {

constexpr uint64_t kAreaUnit = 0x2000000; // 32 MB
constexpr uint64_t kAreaMax = 0x10000000;
constexpr uint64_t kPhysicalUnit = 0x10000;

struct Area {
    uint32_t used, address, virtual_size, physical_size;
};

Area g_areas[LV2_VM_AREAS];
uint32_t g_cursor = LV2_VM_AREA_BASE;

// Caller holds lv2_memory_lock. Only the exact start of an area matches; an address inside it
// gives null.
Area* area_at(uint32_t address) {
    for (Area& a : g_areas)
        if (a.used && a.address == address) return &a;
    return nullptr;
}

Area* first_free_area() {
    for (Area& a : g_areas)
        if (!a.used) return &a;
    return nullptr;
}

bool physical_size_ok(uint64_t size) {
    // Zero needs its own test, since it is also a multiple of the unit.
    return size != 0 && size % kPhysicalUnit == 0;
}

// r3 virtual size, r4 physical size, r8 where the address goes.
int64_t memory_map_call(PpuContext* ctx, Lv2SyscallTable*) {
    uint64_t vsize = ctx->gpr[3], psize = ctx->gpr[4];
    // The virtual size runs from 32 MB to 256 MB in steps of 32 MB: 0x4000000 passes, 0x3000000
    // does not. The physical bound keeps the later cast to a 32-bit field exact.
    if (vsize == 0 || vsize % kAreaUnit || vsize > kAreaMax || !physical_size_ok(psize) || psize > UINT32_MAX)
        return lv2_error(CELL_EINVAL);
    uint32_t address;
    {
        std::lock_guard lock(lv2_memory_lock);
        Area* area = first_free_area();
        // `vsize` is 64 bits wide, so the sum cannot wrap before it is compared.
        if (!area || g_cursor + vsize > LV2_VM_AREA_END) return lv2_error(CELL_ENOMEM);
        address = g_cursor;
        // Committed before the slot and the cursor change, so a failure leaves both as they were.
        if (!host_vm_commit(vm_base + address, vsize)) return lv2_error(CELL_ENOMEM);
        *area = {1, address, static_cast<uint32_t>(vsize), static_cast<uint32_t>(psize)};
        g_cursor += static_cast<uint32_t>(vsize);
    }
    lv2_out_be32(lv2_arg32(ctx, 8), address);
    std::fprintf(stderr, "[sys_vm] memory_map(vsize=0x%X, psize=0x%X) -> 0x%08X\n",
                 static_cast<uint32_t>(vsize), static_cast<uint32_t>(psize), address);
    return 0;
}

// Frees the slot for another area but leaves the cursor, so the address range is not handed out
// again. The address must be the one that memory_map_call gave.
int64_t unmap_call(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t address = lv2_arg32(ctx, 3);
    {
        std::lock_guard lock(lv2_memory_lock);
        Area* area = area_at(address);
        if (!area) return lv2_error(CELL_EINVAL);
        *area = {};
    }
    std::fprintf(stderr, "[sys_vm] unmap(0x%08X)\n", address);
    return 0;
}

// r3 area address, r4 size: physical memory added to the area (`grow`) or given back.
template <bool Grow> int64_t physical_call(PpuContext* ctx, Lv2SyscallTable*) {
    uint64_t size = ctx->gpr[4];
    std::lock_guard lock(lv2_memory_lock);
    Area* area = area_at(lv2_arg32(ctx, 3));
    if (!area || !physical_size_ok(size)) return lv2_error(CELL_EINVAL);
    // Only the recorded size changes; no host memory is committed or released here.
    if (Grow) {
        if (area->physical_size + size > UINT32_MAX) return lv2_error(CELL_EINVAL);
        area->physical_size += static_cast<uint32_t>(size);
    } else {
        // The whole amount may go back: 0x20000 less 0x20000 leaves 0, and the area keeps its
        // slot.
        if (area->physical_size < size) return lv2_error(CELL_EINVAL);
        area->physical_size -= static_cast<uint32_t>(size);
    }
    return 0;
}

int64_t answer_zero(PpuContext*, Lv2SyscallTable*) {
    return 0;
}

} // namespace

void lv2_register_vm(Lv2SyscallTable* t) {
    {
        // Registering starts afresh: earlier areas are forgotten and addresses begin at the base
        // again.
        std::lock_guard lock(lv2_memory_lock);
        std::memset(g_areas, 0, sizeof g_areas);
        g_cursor = LV2_VM_AREA_BASE;
    }
    static constexpr Lv2Entry kEntries[] = {
        {SYS_VM_MEMORY_MAP, memory_map_call},
        {SYS_VM_UNMAP, unmap_call},
        {SYS_VM_APPEND_MEMORY, physical_call<true>},
        {SYS_VM_RETURN_MEMORY, physical_call<false>},
        {SYS_VM_MEMORY_MAP_ALSO, memory_map_call},
    };
    lv2_register_entries(t, kEntries);
    // Calls of virtual memory that answer 0 and change nothing.
    for (uint16_t number = 304; number <= 310; number++)
        t->entry[number] = answer_zero;
}
