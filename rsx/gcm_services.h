#pragma once
// What the runtime core asks of the RSX command front.

// Called before every 32-bit guest read of the GCM reference word, so the value read is current.
void cellGcm_ref_on_poll();

// Runs the game's pending vblank, flip and user-command handlers on the calling thread; called
// before every system-library call.
void gcm_pump_handlers();
