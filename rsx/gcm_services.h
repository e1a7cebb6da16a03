#pragma once
// What the runtime core asks of the RSX command front.
#include "rsx/gcm_state.h"

// Called before every 32-bit guest read of the GCM reference word, so the value read is current.
void cellGcm_ref_on_poll();

// The pump's work once something is pending (gcm_pump.cpp).
void gcm_pump_run();

// Runs the game's pending vblank, flip and user-command handlers on the calling thread; called
// before every system-library call, so the nothing-pending test is inline.
inline void gcm_pump_handlers() {
    const GcmState& g = gcm_state;
    if (g.pending_acquire_addr.get() | g.pump_flags.get() | static_cast<uint32_t>(g.pending_user_command.get() != 0))
        gcm_pump_run();
}
