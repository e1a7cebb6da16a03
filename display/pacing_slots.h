#pragma once
// The display's shared timing counters: 18 signed 64-bit slots that the vblank ticker, the FIFO
// walker, the flip code and the live-draw renderer fill and read, each written atomically. Times
// are counter ticks of lv2_qpc_now.
#include <atomic>
#include <cstdint>

#include "rsx/pacing_slot_ids.h"

extern std::atomic<int64_t> pacing_slots[PACING_SLOT_COUNT];

// Slots outside the table are reported (first few) and ignored.
void pacing_slot_add(int32_t slot, int64_t value);
// Raises the slot to `value` when larger; returns the last value read.
int64_t pacing_slot_max(int32_t slot, int64_t value);
// Stores the current counter time (release store).
void pacing_slot_stamp(int32_t slot);
// Stores a time taken elsewhere (release store).
void pacing_slot_store(int32_t slot, int64_t value);
// The slot's value, 0 for slots outside the table.
int64_t pacing_slot_read(int32_t slot);
