#include "display/pacing_pending.h"

#include "display/pacing_slots.h"

// Without the frame log only the slot is stamped; nothing paces by the flip handler yet.
void pacing_guest_flip_log() {
    pacing_slot_stamp(PACING_GUEST_FLIP);
}
void pacing_clock_flip_done(int64_t, uint32_t) {}
