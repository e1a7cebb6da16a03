// sys_memory blocks and memory containers.
#include "src/kernel/lv2_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/vm.h"
#include "src/core/process/env.h"
#include "src/core/syscall/lv2_entry_memory.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_handler.h"

namespace {

constexpr uint32_t kMB = 0x100000;
constexpr uint32_t kPage64K = 0x10000;
constexpr uint32_t kFlagPage1M = 0x400;
constexpr uint32_t kFlagPage64K = 0x200;
constexpr uint32_t kNoContainer = 0xFFFFFFFF;
constexpr int kBacktraceEntries = 16;
constexpr size_t kBacktraceText = 500;
// Bounds for a believable stack frame address: backchain stops at the first link outside them, so
// a zero or broken link ends the walk.
constexpr uint32_t kFrameLow = 0x10000, kFrameHigh = 0xEFFFFFFF;

// One block's place in the window. It is kept apart from its Record because first_fit needs the
// blocks in address order, while a record stays in whichever slot was free.
struct Range {
    uint32_t start, size;
};
// What free_call and page_attribute_call must know about a block later on. A container of 0 means
// the block was not taken from one.
struct Record {
    uint32_t used, address, size, container, page_size;
};
// allocated stays at or below size: allocate checks the sum before it charges, and
// container_destroy_call refuses until it is back to zero.
struct Container {
    uint32_t used, size, allocated;
};

// The first g_range_count entries are packed and sorted by start, and g_window_in_use is the sum
// of their sizes. range_insert and range_remove keep both rules.
Range g_ranges[LV2_MEM_RANGES];
int g_range_count;
uint64_t g_window_in_use;
// Highest end address handed out since registration; a free does not lower it. Memory below it may
// hold old data, so allocate clears that part when it is reused.
uint32_t g_high_water;
Record g_records[LV2_MEM_RECORDS];
Container g_containers[LV2_MEM_CONTAINERS];
uint64_t g_container_total;
uint64_t g_outside_containers;

// The next multiple of `to`, with an exact multiple left alone: 0x10001 to 0x10000 gives 0x20000.
uint64_t round_up(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

uint64_t mb(uint64_t bytes) {
    return bytes / kMB;
}

Container* container_of(uint32_t id) {
    // Unsigned wrap-around lets one comparison catch both ends: id 0 becomes 0xC0FFFFFF, far past
    // the table, and is refused like an id that is too high.
    uint32_t slot = id - LV2_MEM_CONTAINER_FIRST_ID;
    return slot < LV2_MEM_CONTAINERS && g_containers[slot].used ? &g_containers[slot] : nullptr;
}

// The caller holds the lock and has checked that g_range_count is below LV2_MEM_RANGES; with a
// full table the move would write past its end.
void range_insert(uint32_t start, uint32_t size) {
    int at = 0;
    while (at < g_range_count && g_ranges[at].start < start)
        at++;
    std::memmove(&g_ranges[at + 1], &g_ranges[at], sizeof(Range) * static_cast<size_t>(g_range_count - at));
    g_ranges[at] = {start, size};
    g_range_count++;
    g_window_in_use += size;
}

// Blocks never overlap, so a start names at most one range. An unknown start changes nothing.
void range_remove(uint32_t start) {
    for (int i = 0; i < g_range_count; i++) {
        if (g_ranges[i].start != start) continue;
        g_window_in_use -= g_ranges[i].size;
        std::memmove(&g_ranges[i], &g_ranges[i + 1],
                     sizeof(Range) * static_cast<size_t>(g_range_count - i - 1));
        g_range_count--;
        return;
    }
}

// First fit over the window's gaps, in address order; 0 when nothing fits.
uint32_t first_fit(uint32_t size, uint32_t page) {
    // 64-bit sums keep candidate + size from wrapping near the top of the 32-bit space. gap is the
    // end of the range before, or the window's base at first.
    uint64_t base = lv2_mem_window_base(), end = base + LV2_MEM_WINDOW_SIZE, gap = base;
    // The turn with i == g_range_count looks at the last gap, up to the window's end. Example:
    // with 0x10000 bytes in use at 0x40000000, a 1 MB block on 1 MB pages fails on turn 0, then
    // gap 0x40010000 rounds up to 0x40100000 and fits.
    for (int i = 0; i <= g_range_count; i++) {
        uint64_t next = i < g_range_count ? g_ranges[i].start : end;
        uint64_t candidate = round_up(gap, page);
        // The system's own range is never handed out: a gap across it is two gaps.
        if (candidate < LV2_MEM_SYSTEM_END && candidate + size > LV2_MEM_SYSTEM_BASE)
            candidate = round_up(LV2_MEM_SYSTEM_END, page);
        if (candidate + size <= next) return static_cast<uint32_t>(candidate);
        if (i < g_range_count) gap = uint64_t{g_ranges[i].start} + g_ranges[i].size;
    }
    return 0;
}

// Adds (or with a negative count takes back) bytes charged to a container or to the rest.
void charge(uint32_t container, int64_t bytes) {
    // Id 0 finds no container, so blocks taken without one are counted in g_outside_containers.
    if (Container* c = container_of(container))
        c->allocated = static_cast<uint32_t>(c->allocated + bytes);
    else
        g_outside_containers = static_cast<uint64_t>(static_cast<int64_t>(g_outside_containers) + bytes);
}

Record* first_free_record() {
    for (Record& r : g_records)
        if (!r.used) return &r;
    return nullptr;
}

// Shared by both allocation calls; container_id 0 means no container. The block is reserved in the
// tables under the lock, then committed and cleared without it, and a failed commit takes the
// reservation back.
int64_t allocate(const char* op, uint64_t requested, uint32_t flags, uint32_t container_id, uint32_t out) {
    // No flags means 1 MB pages, and the 1 MB flag wins when both are set. The page size is both
    // the block's alignment and the unit its size is rounded up to.
    uint32_t page;
    if (flags == 0 || (flags & kFlagPage1M))
        page = kMB;
    else if (flags & kFlagPage64K)
        page = kPage64K;
    else
        return lv2_error(CELL_EINVAL);
    if (requested == 0) return lv2_error(CELL_EINVAL);
    // A size past the window never fits; in 32 bits it would round to a small one.
    auto size =
        static_cast<uint32_t>(round_up(std::min<uint64_t>(requested, LV2_MEM_WINDOW_SIZE + 1ull), page));

    std::unique_lock lock(lv2_memory_lock);
    if (container_id != 0) {
        Container* c = container_of(container_id);
        if (!c) return lv2_error(CELL_ESRCH);
        // Summed in 64 bits so that a large request cannot wrap and slip under the container's
        // limit.
        if (uint64_t{c->allocated} + size > c->size) {
            uint32_t used_kb = c->allocated / 1024, size_kb = c->size / 1024;
            lock.unlock();
            std::fprintf(stderr, "[sys_memory] %s(size=0x%X, cid=0x%X): container full (%u/%u KB)\n", op,
                         size, container_id, used_kb, size_kb);
            return lv2_error(CELL_ENOMEM);
        }
    }
    Record* record = first_free_record();
    // Only for the failure message; a full range table is reported as a missing free range too.
    const char* missing = record ? "free range" : "record slot";
    uint32_t address = record && g_range_count < LV2_MEM_RANGES ? first_fit(size, page) : 0;
    if (!address) {
        uint64_t in_use = g_window_in_use;
        lock.unlock();
        std::fprintf(stderr, "[sys_memory] %s(size=0x%X, flags=0x%X) FAILED: no %s (window %llu MB in use)\n",
                     op, size, flags, missing, static_cast<unsigned long long>(mb(in_use)));
        return lv2_error(CELL_ENOMEM);
    }
    // The old mark must be read before this block raises it, or the block would always look like
    // reused memory.
    uint32_t previous_high = g_high_water;
    range_insert(address, size);
    uint64_t end = uint64_t{address} + size;
    if (end > g_high_water) g_high_water = static_cast<uint32_t>(end);
    // Pages above the old high-water were never handed out and read zero.
    uint32_t to_clear = address >= previous_high
                            ? 0
                            : static_cast<uint32_t>(std::min<uint64_t>(end, previous_high) - address);
    *record = {1, address, size, container_id, page};
    charge(container_id, size);
    uint64_t in_use = g_window_in_use;
    uint32_t high = g_high_water;
    lock.unlock();

    // Other threads cannot be given this address meanwhile, as its range is already in the table.
    // The slow host call can therefore run unlocked.
    if (!host_vm_commit(vm_base + address, size)) {
        // Undo in the tables only: range, charge and record go together. The high-water mark stays
        // raised, which at worst clears some pages needlessly later.
        lock.lock();
        range_remove(address);
        charge(container_id, -int64_t{size});
        *record = {};
        return lv2_error(CELL_ENOMEM);
    }
    // Only the part below the old mark is cleared: a block at 0x40200000 of 2 MB with the mark at
    // 0x40300000 clears its first 1 MB.
    if (to_clear) host_vm_zero(vm_base + address, to_clear);
    std::fprintf(
        stderr,
        "[sys_memory] %s(size=0x%X, flags=0x%X%s) -> 0x%08X%s (window in use %llu MB, high-water %u MB)\n",
        op, size, flags, container_id ? ", from container" : "", address, to_clear ? " reused" : "",
        static_cast<unsigned long long>(mb(in_use)), (high - lv2_mem_window_base()) / kMB);
    // Stored last, so the guest learns the address only once the memory is committed and cleared.
    lv2_out_be32(out, address);
    return 0;
}

// The guest's back chain from r1, to find who allocates: "lr=0x.. 0x.. 0x..".
std::string backchain(const PpuContext* ctx) {
    char item[32];
    std::snprintf(item, sizeof item, "lr=0x%x", static_cast<uint32_t>(ctx->lr));
    std::string text = item;
    uint64_t frame = ctx->gpr[1];
    if (frame == 0 || frame > kFrameHigh) return text;
    // Both limits also end a chain that loops back on itself.
    for (int n = 0; n < kBacktraceEntries && text.size() < kBacktraceText; n++) {
        // The first doubleword of a frame links to the caller's frame, and the return address is
        // saved 16 bytes into that one, as the 64-bit PowerPC ABI lays it out.
        frame = static_cast<uint32_t>(lv2_in_be64(static_cast<uint32_t>(frame)));
        if (frame < kFrameLow || frame > kFrameHigh) break;
        auto entry = static_cast<uint32_t>(lv2_in_be64(static_cast<uint32_t>(frame) + 16));
        std::snprintf(item, sizeof item, " 0x%x", entry);
        text += item;
    }
    return text;
}

int64_t allocate_call(PpuContext* ctx, Lv2SyscallTable*) {
    if (env_get("PS3_ALLOC_BT"))
        std::fprintf(stderr, "[sys_memory] allocate backchain: %s\n", backchain(ctx).c_str());
    // The size is passed on in full 64 bits; cut to 32, an oversized request could turn into a
    // small valid one.
    return allocate("allocate", ctx->gpr[3], lv2_arg32(ctx, 4), 0, lv2_arg32(ctx, 5));
}

int64_t allocate_from_container_call(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 4);
    // Id 0 must be stopped here, since allocate would read it as "no container" and take the block
    // from the window uncharged.
    if (id == 0 || id == kNoContainer) return lv2_error(CELL_ESRCH);
    return allocate("allocate_from_container", ctx->gpr[3], lv2_arg32(ctx, 5), id, lv2_arg32(ctx, 6));
}

int64_t free_call(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t address = lv2_arg32(ctx, 3);
    std::unique_lock lock(lv2_memory_lock);
    Record* record = nullptr;
    // Only a block's exact start matches; an address inside a block answers EINVAL.
    for (Record& r : g_records)
        if (r.used && r.address == address) record = &r;
    if (!record) return lv2_error(CELL_EINVAL);
    // Range, charge and record are released under one hold of the lock, so that no other call sees
    // a block half freed. size is read before the record is wiped.
    range_remove(address);
    uint32_t size = record->size;
    charge(record->container, -int64_t{size});
    *record = {};
    uint64_t in_use = g_window_in_use;
    lock.unlock();
    std::fprintf(stderr, "[sys_memory] free(0x%08X) size=0x%X (window in use %llu MB)\n", address, size,
                 static_cast<unsigned long long>(mb(in_use)));
    return 0;
}

int64_t page_attribute_call(PpuContext* ctx, Lv2SyscallTable*) {
    // An address in no block is not an error: it is answered with 64 KB pages.
    uint32_t address = lv2_arg32(ctx, 3), out = lv2_arg32(ctx, 4), page = kPage64K;
    {
        std::lock_guard lock(lv2_memory_lock);
        // An address below the block wraps to a huge difference, so the single comparison tests
        // both ends.
        for (const Record& r : g_records)
            if (r.used && address - r.address < r.size) page = r.page_size;
    }
    if (out) {
        lv2_out_be64(out, 0x40000);
        lv2_out_be64(out + 8, 8);
        lv2_out_be32(out + 16, page);
        lv2_out_be32(out + 20, 0);
    }
    return 0;
}

int64_t container_create_call(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t out = lv2_arg32(ctx, 3);
    uint64_t requested = ctx->gpr[4];
    // Sizes are rounded down to whole megabytes, so anything smaller would become an empty
    // container. 0x2FFFFF, for example, gives 0x200000.
    if (requested < kMB) return lv2_error(CELL_ENOMEM);
    if (!out) return lv2_error(CELL_EFAULT);
    // A container never holds more than the window; 32 bits would wrap a larger request.
    auto size = static_cast<uint32_t>(std::min<uint64_t>(requested, LV2_MEM_WINDOW_SIZE) / kMB * kMB);
    uint32_t id = 0;
    {
        std::lock_guard lock(lv2_memory_lock);
        // The loop ends at the first free slot because id is no longer zero. A destroyed
        // container's id can thus be given out again.
        for (uint32_t slot = 0; slot < LV2_MEM_CONTAINERS && !id; slot++)
            if (!g_containers[slot].used) {
                g_containers[slot] = {1, size, 0};
                g_container_total += size;
                id = LV2_MEM_CONTAINER_FIRST_ID + slot;
            }
    }
    if (!id) return lv2_error(CELL_EAGAIN);
    lv2_out_be32(out, id);
    std::fprintf(stderr, "[sys_memory] container_create(size=0x%X) -> 0x%08X\n", size, id);
    return 0;
}

int64_t container_destroy_call(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 3);
    std::unique_lock lock(lv2_memory_lock);
    Container* c = container_of(id);
    if (!c) return lv2_error(CELL_ESRCH);
    if (c->allocated) {
        uint32_t kb = c->allocated / 1024;
        lock.unlock();
        std::fprintf(stderr, "[sys_memory] container_destroy(0x%08X): still %u KB allocated -> EBUSY\n", id,
                     kb);
        return lv2_error(CELL_EBUSY);
    }
    g_container_total -= c->size;
    *c = {};
    lock.unlock();
    std::fprintf(stderr, "[sys_memory] container_destroy(0x%08X)\n", id);
    return 0;
}

int64_t container_size_call(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t out = lv2_arg32(ctx, 3);
    std::unique_lock lock(lv2_memory_lock);
    Container* c = container_of(lv2_arg32(ctx, 4));
    if (!c) return lv2_error(CELL_ESRCH);
    // Copied so that the guest stores below happen after the lock is released, yet both numbers
    // belong to the same moment.
    Container copy = *c;
    lock.unlock();
    if (out) {
        lv2_out_be32(out, copy.size);
        lv2_out_be32(out + 4, copy.size - copy.allocated);
    }
    return 0;
}

// Address allocations (330) keep no record, so there is never one to free.
int64_t free_address_call(PpuContext*, Lv2SyscallTable*) {
    return lv2_error(CELL_EINVAL);
}

uint32_t read_window_base() {
    const char* v = env_get("PS3_MEM_ALLOC_BASE");
    if (!v) return LV2_MEM_DEFAULT_BASE;
    // Text that is not a hexadecimal number reads as 0 and falls back to the default base.
    unsigned long long base = std::strtoull(v, nullptr, 16);
    // The window must also fit below the top of the guest space.
    if (base == 0 || base % kMB || base + LV2_MEM_WINDOW_SIZE > VM_GUEST_SPACE) return LV2_MEM_DEFAULT_BASE;
    return static_cast<uint32_t>(base);
}

} // namespace

uint32_t lv2_mem_window_base() {
    return env_cached<uint32_t, read_window_base>();
}

bool lv2_memory_block_overlap(uint64_t addr, uint64_t bytes) {
    std::lock_guard lock(lv2_memory_lock);
    // Both intervals are half-open, so a range that merely touches a block's end does not count as
    // overlap.
    for (int i = 0; i < g_range_count; i++)
        if (addr < uint64_t{g_ranges[i].start} + g_ranges[i].size && g_ranges[i].start < addr + bytes)
            return true;
    return false;
}

void lv2_register_memory(Lv2SyscallTable* t) {
    {
        std::lock_guard lock(lv2_memory_lock);
        std::memset(g_ranges, 0, sizeof g_ranges);
        std::memset(g_records, 0, sizeof g_records);
        std::memset(g_containers, 0, sizeof g_containers);
        g_range_count = 0;
        g_window_in_use = g_container_total = g_outside_containers = 0;
        g_high_water = 0;
    }
    // Called after the scope above has closed: it takes lv2_memory_lock itself, and a std::mutex
    // must not be locked twice by one thread.
    lv2_mmapper_reset();
    // Container creation and destruction are each reachable under two call numbers that share one
    // handler.
    static constexpr Lv2Entry kEntries[] = {
        {SYS_MEMORY_CONTAINER_CREATE, container_create_call},
        {SYS_MEMORY_CONTAINER_DESTROY, container_destroy_call},
        {SYS_ALLOCATE_ADDRESS, lv2_entry_allocate_address},
        {SYS_MMAPPER_FREE_ADDRESS, free_address_call},
        {SYS_MMAPPER_ALLOCATE_MEMORY, lv2_mmapper_allocate},
        {SYS_MMAPPER_MAP_MEMORY, lv2_mmapper_map},
        {SYS_MEMORY_CONTAINER_CREATE_ALSO, container_create_call},
        {SYS_MEMORY_CONTAINER_DESTROY_ALSO, container_destroy_call},
        {SYS_MEMORY_CONTAINER_GET_SIZE, container_size_call},
        {SYS_MEMORY_ALLOCATE, allocate_call},
        {SYS_MEMORY_FREE, free_call},
        {SYS_MEMORY_ALLOCATE_FROM_CONTAINER, allocate_from_container_call},
        {SYS_MEMORY_GET_PAGE_ATTRIBUTE, page_attribute_call},
        {SYS_USER_MEMORY_SIZE, lv2_entry_user_memory_size},
    };
    lv2_register_entries(t, kEntries);
}
