#include "src/core/syscall/lv2_entry_memory.h"

#include <atomic>

#include "host/vm.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "src/core/syscall/syscall_table.h"

namespace {

constexpr uint64_t kMB = 0x100000;
constexpr uint32_t kFirstAddress = 0x11000000;

// Process-wide cursors, without a lock: the guest sets its address space up from one thread. They
// count in 64 bits, so that passing the top of the guest space is seen rather than wrapped to low
// memory.
uint64_t g_allocate_cursor = kFirstAddress;
uint64_t g_map_cursor = 0;
bool g_map_started = false;
std::atomic<uint32_t> g_memory_sizes[MMAPPER_MEMORY_IDS];

uint64_t round_up(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

void store_result(uint64_t where, uint32_t address) {
    if (where) vm_write32(static_cast<uint32_t>(where), address);
}

} // namespace

uint32_t mmapper_memory_size(uint32_t id) {
    uint32_t slot = id - MMAPPER_MEMORY_ID_FIRST;
    return slot < MMAPPER_MEMORY_IDS ? g_memory_sizes[slot].load(std::memory_order_relaxed) : 0;
}

void mmapper_memory_size_record(uint32_t id, uint32_t size) {
    uint32_t slot = id - MMAPPER_MEMORY_ID_FIRST;
    if (slot < MMAPPER_MEMORY_IDS) g_memory_sizes[slot].store(size, std::memory_order_relaxed);
}

// r3 size, r5 alignment, r6 where the address goes. Nothing is reserved: the whole guest space is.
// ENOMEM once the range would pass the top, and the cursor stays.
int64_t lv2_entry_allocate_address(PpuContext* ctx, Lv2SyscallTable*) {
    uint64_t align = ctx->gpr[5] > kMB ? ctx->gpr[5] : kMB, size = ctx->gpr[3];
    if (align > VM_GUEST_SPACE) return lv2_error(CELL_ENOMEM);
    uint64_t address = round_up(g_allocate_cursor, align);
    if (size > VM_GUEST_SPACE || !vm_in_guest_space(address, size)) return lv2_error(CELL_ENOMEM);
    g_allocate_cursor = round_up(address + size, kMB);
    store_result(ctx->gpr[6], static_cast<uint32_t>(address));
    return 0;
}

// r3 first address (first call only), r4 memory id, r6 where the address goes.
int64_t lv2_entry_map_next(PpuContext* ctx, Lv2SyscallTable*) {
    if (!g_map_started) {
        g_map_started = true;
        g_map_cursor = ctx->gpr[3] ? static_cast<uint32_t>(ctx->gpr[3]) : kFirstAddress;
    }
    uint32_t size = mmapper_memory_size(static_cast<uint32_t>(ctx->gpr[4]));
    if (!size) size = kMB;
    uint64_t address = g_map_cursor;
    if (!vm_in_guest_space(address, size)) return lv2_error(CELL_ENOMEM);
    g_map_cursor = round_up(address + size, kMB);
    // Host calls may write there before the guest touches it; the commit stops at the guest space.
    uint64_t commit = round_up(size, 0x1000);
    if (commit > VM_GUEST_SPACE - address) commit = VM_GUEST_SPACE - address;
    host_vm_commit(vm_base + address, commit);
    store_result(ctx->gpr[6], static_cast<uint32_t>(address));
    return 0;
}

// r3 where the total and available sizes go.
int64_t lv2_entry_user_memory_size(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t where = static_cast<uint32_t>(ctx->gpr[3]);
    if (!where) return 0;
    vm_write32(where, 0x10000000);
    vm_write32(where + 4, 0x0C000000);
    return 0;
}
