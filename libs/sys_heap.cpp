// The guest heap of sysPrxForUser: power-of-two blocks from one region, never split or merged, and
// the heap ids that name it (bookkeeping only: every heap is the one region).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/cpu.h"
#include "libs/sysPrxForUser.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/syscall/syscall_table.h"
#include "libs/hle_args.h"

namespace {

constexpr uint32_t kNoBin = 31;  // a size that never fits
constexpr int kLogLines = 400;
constexpr uint32_t kFirstHeapId = 1;
constexpr uint32_t kFirstUnslottedHeapId = 0x100;

uint32_t g_bump = HEAP_BASE;
uint32_t g_free[HEAP_MAX_BIN + 1];
std::atomic<int> g_alloc_lines{0}, g_free_lines{0};
EnvSwitch g_alloc_log{"SYS_HEAP_DBG", ENV_SET}, g_free_log{"SYS_HEAP_DBG", ENV_SET};

struct HeapSlot {
    bool in_use;
    uint32_t id;
};
HeapSlot g_slots[HEAP_SLOTS];
uint32_t g_next_slot_id = kFirstHeapId;
std::atomic<uint32_t> g_next_unslotted_id{kFirstUnslottedHeapId};

// The heap lock is held for a few loads and stores only: a spinning lock costs one exchange to
// take and a plain store to give back.
std::atomic<bool> g_heap_busy{false};
constexpr int kSpinsBeforeYield = 64;

struct HeapLock {
    HeapLock() {
        for (int spins = 0; g_heap_busy.exchange(true, std::memory_order_acquire); spins++) {
            if (spins < kSpinsBeforeYield) host_cpu_pause();
            else std::this_thread::yield();
        }
    }
    ~HeapLock() { g_heap_busy.store(false, std::memory_order_release); }
};

uint64_t bin_bytes(uint32_t bin) { return uint64_t{1} << bin; }

// The exponent of the smallest power of two at least v (v >= 2).
uint32_t log2_up(uint64_t v) { return 64 - static_cast<uint32_t>(__builtin_clzll(v - 1)); }

uint32_t bin_for(uint64_t need) {
    uint32_t b = std::max(log2_up(need), HEAP_MIN_BIN);
    return b <= HEAP_MAX_BIN ? b : kNoBin;
}

bool block_in_heap(uint64_t block, uint32_t bin) {
    return block >= HEAP_BASE && block + bin_bytes(bin) <= HEAP_END;
}

// A block of the bin under the heap lock, or 0. A free list whose next word leads out of the heap
// (the guest wrote into a released block) is dropped rather than followed.
uint32_t take_block(uint32_t bin) {
    if (bin == kNoBin) return 0;
    HeapLock held;
    if (uint32_t head = g_free[bin]) {
        uint32_t next = vm_load_raw<uint32_t>(head);
        g_free[bin] = next && block_in_heap(next, bin) ? next : 0;
        return head;
    }
    if (!block_in_heap(g_bump, bin)) return 0;  // the pointer only moves on success
    uint32_t block = g_bump;
    g_bump = static_cast<uint32_t>(g_bump + bin_bytes(bin));
    return block;
}

// The bin of a live heap block at `address`, or kNoBin.
uint32_t live_bin(uint32_t address) {
    if (address < HEAP_BASE + HEAP_MIN_ALIGNMENT || address >= HEAP_END) return kNoBin;
    if (vm_load_raw<uint32_t>(address - HEAP_HEADER) != HEAP_MAGIC) return kNoBin;
    uint32_t bin = vm_load_raw<uint32_t>(address - 8), offset = vm_load_raw<uint32_t>(address - 4);
    if (bin < HEAP_MIN_BIN || bin > HEAP_MAX_BIN || offset < HEAP_MIN_ALIGNMENT || bin_bytes(bin) < offset)
        return kNoBin;
    return block_in_heap(uint64_t{address} - offset, bin) ? bin : kNoBin;
}

uint64_t guest_room(uint32_t address) { return VM_GUEST_SPACE - address; }

} // namespace

uint32_t heap_alloc(uint32_t size, uint32_t alignment) {
    uint64_t a = uint64_t{1} << log2_up(std::max(alignment, HEAP_MIN_ALIGNMENT));
    uint32_t bin = bin_for(uint64_t{size} + a + HEAP_MIN_ALIGNMENT);
    uint32_t block = take_block(bin);
    if (!block) return 0;
    uint32_t result = static_cast<uint32_t>((block + a + HEAP_MIN_ALIGNMENT - 1) & ~(a - 1));
    if (g_alloc_log.on() && report_turn(g_alloc_lines, kLogLines))
        std::fprintf(stderr, "[heap] alloc size=%u align=%u -> 0x%08X (raw 0x%08X, bin %u)%c", size,
                     static_cast<uint32_t>(a), result, block, bin, '\n');
    // The bin and the distance back in one store, then the magic that makes the header valid.
    hle_store_be64(result - 8, uint64_t{bin} << 32 | (result - block));
    hle_store_be32(result - HEAP_HEADER, HEAP_MAGIC);
    return result;
}

void heap_free(uint32_t address) {
    uint32_t bin = live_bin(address);
    if (bin == kNoBin) return;
    if (g_free_log.on() && report_turn(g_free_lines, kLogLines))
        std::fprintf(stderr, "[heap] free  0x%08X (bin %u)%c", address, bin, '\n');
    hle_store_be32(address - HEAP_HEADER, 0);  // a second release finds no magic
    uint32_t block = address - vm_load_raw<uint32_t>(address - 4);
    HeapLock held;
    hle_store_be32(block, g_free[bin]);
    g_free[bin] = block;
}

uint32_t heap_bump_pointer() {
    HeapLock held;
    return g_bump;
}

uint64_t _sys_malloc(HLE_ARGS) { return heap_alloc(hle_u32(r3), HEAP_MIN_ALIGNMENT); }
uint64_t _sys_memalign(HLE_ARGS) { return heap_alloc(hle_u32(r4), hle_u32(r3)); }
uint64_t _sys_free(HLE_ARGS) {
    heap_free(hle_u32(r3));
    return 0;
}
uint64_t sys_heap_malloc(HLE_ARGS) { return heap_alloc(hle_u32(r4), HEAP_MIN_ALIGNMENT); }
uint64_t sys_heap_memalign(HLE_ARGS) { return heap_alloc(hle_u32(r5), hle_u32(r4)); }
uint64_t sys_heap_free(HLE_ARGS) {
    heap_free(hle_u32(r4));
    return 0;
}

// The old block's bytes that fit the new size move over; the old block's usable bytes end at its
// block's end. A block from outside the heap is copied for the new size, up to the guest space's end.
uint64_t _sys_realloc(HLE_ARGS) {
    uint32_t old = hle_u32(r3), size = hle_u32(r4);
    if (!old) return heap_alloc(size, HEAP_MIN_ALIGNMENT);
    if (!size) {
        heap_free(old);
        return 0;
    }
    uint32_t bin = live_bin(old);
    uint32_t fresh = heap_alloc(size, HEAP_MIN_ALIGNMENT);
    if (!fresh) return 0;
    uint64_t keep = bin == kNoBin ? guest_room(old) : bin_bytes(bin) - vm_load_raw<uint32_t>(old - 4);
    std::memmove(vm_base + fresh, vm_base + old, std::min<uint64_t>(size, keep));
    heap_free(old);
    return fresh;
}

uint64_t sys_heap_create_heap(HLE_ARGS) {
    std::printf("[sysPrxForUser] sys_heap_create_heap(size=%u)\n", hle_u32(r5));
    uint32_t where = hle_u32(r3);
    if (!where || !vm_in_guest_space(where, 4)) return CELL_EFAULT;
    HeapLock held;
    for (HeapSlot& s : g_slots) {
        if (s.in_use) continue;
        s = {true, g_next_slot_id++};
        hle_store_be32(where, s.id);
        return 0;
    }
    return CELL_ENOMEM;
}

uint64_t _sys_heap_create_heap(HLE_ARGS) { return g_next_unslotted_id++; }

uint64_t sys_heap_destroy_heap(HLE_ARGS) {
    uint32_t id = hle_u32(r3);
    std::printf("[sysPrxForUser] sys_heap_destroy_heap(id=%u)\n", id);
    HeapLock held;
    for (HeapSlot& s : g_slots)
        if (s.in_use && s.id == id) {
            s.in_use = false;
            return 0;
        }
    return CELL_ESRCH;
}
