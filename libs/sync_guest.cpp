/*
 * Copies host bytes into guest memory and notifies SPU reservation holders, checks guest spans,
 * and supplies the tags and the capped full-table message for the host object tables.
 */
#include "libs/sync_guest.h"

#include <cstdio>
#include <cstring>

#include "host/sched.h"
#include "src/core/memory/coherency.h"
#include "src/core/memory/vm.h"
#include "src/core/process/report_cap.h"

namespace {
constexpr uint32_t kLine = 128;
constexpr int kFullReports = 16;
std::atomic<uint32_t> g_generation{0};
std::atomic<int> g_full_turns{0};
} // namespace

void sync_yield() {
    host_yield();
}

void sync_copy_to_guest(uint32_t to, const void* from, uint64_t bytes) {
    if (!bytes) return;
    uint32_t last = static_cast<uint32_t>(to + bytes - 1);
    if (!spu_coh_range_reserved(to, last)) {
        std::memmove(vm_base + to, from, bytes);
        return;
    }
    spu_coh_lock();
    std::memmove(vm_base + to, from, bytes);
    // The 64-bit counter ends the loop even when last lies in the top line of the 4 GB space. With
    // to 0x1070 and 0x20 bytes, last is 0x108F and the lines are 0x1000 and 0x1080.
    for (uint64_t line = to & ~uint64_t{kLine - 1}; line <= last; line += kLine)
        if (spu_coh_line_reserved(static_cast<uint32_t>(line)))
            spu_coh_note_store(static_cast<uint32_t>(line));
    spu_coh_unlock();
}

bool sync_span_ok(uint32_t address, uint64_t bytes) {
    return address && vm_in_guest_space(address, bytes);
}

uint32_t sync_tag_for(uint32_t slot) {
    for (;;) {
        uint32_t tag =
            (g_generation.fetch_add(1, std::memory_order_relaxed) + 1) << SYNC_TAG_SLOT_BITS | slot;
        // Generation 1 and slot 3 give 0x103. When the shifted generation wraps to zero, slot 0
        // would yield 0, the mark of a free entry, so another is drawn.
        if (tag) return tag;
    }
}

void sync_table_full(const char* what, uint32_t address, uint32_t limit) {
    if (report_turn(g_full_turns, kFullReports))
        std::printf("[%s] 0x%08X: all %u host objects in use\n", what, address, limit);
}
