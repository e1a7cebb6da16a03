/*
 * Atomic access to a shared table of timing values. Each function checks the slot number before
 * indexing, so a bad one costs a capped number of reports and no memory access.
 */
#include "display/pacing_slots.h"

#include <cstdio>

#include "src/core/report_cap.h"
#include "src/kernel/lv2_time.h"

std::atomic<int64_t> pacing_slots[PACING_SLOT_COUNT];

namespace {

constexpr int kBadSlotReports = 8;
std::atomic<int> g_bad_slot_reports{0};

bool valid(int32_t slot) {
    if (slot >= 0 && slot < PACING_SLOT_COUNT) return true;
    if (report_turn(g_bad_slot_reports, kBadSlotReports))
        std::fprintf(stderr, "[pacing] slot %d is outside the %d pacing slots; ignored\n", slot, PACING_SLOT_COUNT);
    return false;
}

} // namespace

void pacing_slot_add(int32_t slot, int64_t value) {
    if (valid(slot)) pacing_slots[slot].fetch_add(value, std::memory_order_relaxed);
}

int64_t pacing_slot_max(int32_t slot, int64_t value) {
    if (!valid(slot)) return 0;
    int64_t seen = pacing_slots[slot].load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once another thread has stored something
    // as large. With 5 in the slot, 9 returns 5 and leaves 9.
    while (value > seen && !pacing_slots[slot].compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
    return seen;
}

void pacing_slot_stamp(int32_t slot) { pacing_slot_store(slot, lv2_qpc_now()); }

void pacing_slot_store(int32_t slot, int64_t value) {
    // Pairs with the acquire load in pacing_slot_read: a reader that sees this value also sees
    // what the writer stored before it.
    if (valid(slot)) pacing_slots[slot].store(value, std::memory_order_release);
}

int64_t pacing_slot_read(int32_t slot) {
    return valid(slot) ? pacing_slots[slot].load(std::memory_order_acquire) : 0;
}
