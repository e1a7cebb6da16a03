// Memory-mapper objects: memory the guest maps at an address of its choice.
#include <algorithm>
#include <cstring>

#include "host/vm.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_memory.h"

namespace {

constexpr uint64_t kObjectPage = 0x1000;

struct MapperObject {
    uint32_t used, size, mapped;
    uint64_t argument; // the caller's first argument, kept as given
};

MapperObject g_objects[LV2_MMAPPER_OBJECTS];

} // namespace

std::mutex lv2_memory_lock;

void lv2_mmapper_reset() {
    std::lock_guard lock(lv2_memory_lock);
    std::memset(g_objects, 0, sizeof g_objects);
}

// r3 any value (kept), r4 size, r6 where the memory id goes.
int64_t lv2_mmapper_allocate(PpuContext* ctx, Lv2SyscallTable*) {
    // An object is never larger than the guest space; in 32 bits a larger size would wrap.
    uint64_t size = (std::min<uint64_t>(ctx->gpr[4], VM_GUEST_SPACE - kObjectPage) + kObjectPage - 1) &
                    ~(kObjectPage - 1);
    uint32_t id = 0;
    {
        std::lock_guard lock(lv2_memory_lock);
        for (int slot = 0; slot < LV2_MMAPPER_OBJECTS && !id; slot++)
            if (!g_objects[slot].used) {
                g_objects[slot] = {1, static_cast<uint32_t>(size), 0, ctx->gpr[3]};
                id = static_cast<uint32_t>(slot) + 1;
            }
    }
    if (!id) return lv2_error(CELL_EAGAIN);
    lv2_out_be32(lv2_arg32(ctx, 6), id);
    return 0;
}

// r3 address, r4 memory id. The object's memory must lie inside the guest space, above the null
// page.
int64_t lv2_mmapper_map(PpuContext* ctx, Lv2SyscallTable*) {
    uint64_t address = ctx->gpr[3];
    uint32_t slot = lv2_arg32(ctx, 4) - 1;
    uint32_t size;
    {
        std::lock_guard lock(lv2_memory_lock);
        if (ctx->gpr[4] - 1 >= LV2_MMAPPER_OBJECTS || !g_objects[slot].used) return lv2_error(CELL_ESRCH);
        size = g_objects[slot].size;
        if (!vm_in_guest_space(address, size) || address < VM_NULL_PAGE_END) return lv2_error(CELL_EFAULT);
        if (!host_vm_commit(vm_base + address, size)) return lv2_error(CELL_ENOMEM);
        g_objects[slot].mapped = static_cast<uint32_t>(address);
    }
    std::memset(vm_base + address, 0, size);
    return 0;
}
