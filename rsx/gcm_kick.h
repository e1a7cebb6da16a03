#pragma once
// The kick: guest-side work (a queued flip, a user command, a poll of the reference word, a
// satisfied acquire) wakes the vblank ticker before its next vblank, so the walker takes it early.
#include <cstdint>

struct HostEvent;

// The kick event, made on first use (null when the host has none).
HostEvent* cellGcm_fifo_kick_event();
// Sets the kick event when it was made already: nobody can be waiting on one that was not.
void gcm_kick();
// Sets the kick event, making it when needed.
void gcm_kick_make();
// The ticker's wait between vblanks: at most `us` microseconds (capped at 4000), ended early by a
// kick. 0 only takes a pending kick.
void cellGcm_fifo_kick_wait_us(uint32_t us);
// Waits at most `ms` milliseconds for a kick (a plain sleep with GCM_FIFO_KICK=0).
void cellGcm_fifo_kick_wait(uint32_t ms);
