#pragma once
// The title's guest handlers (vblank, flip, user command) and the pump that runs them. The ticker
// and the walker only raise bits or record a pending user command; the pump runs the handlers on
// the next guest thread that enters a library function, one thread at a time, never while the GCM
// lock (pump_hold) is held by the rollback engine.
#include <cstdint>

#include "src/core/calls/call_watch.h"

constexpr uint32_t GCM_HANDLER_VBLANK = 0x2, GCM_HANDLER_FLIP = 0x4, GCM_HANDLER_USER = 0x80; // handler_mask
constexpr uint32_t GCM_DRIVER_HANDLER_BITS = 0x12C0;     // in the driver information
constexpr uint32_t GCM_USER_COMMAND_HEADER = 0x0004EB00; // count 1, subchannel 7, method 0xB00

// Tells the library-call entry that the pump has work, after the word that says so was written: its
// plain path, which does not read the pump's words, steps aside from the next call on.
inline void gcm_pump_wanted() {
    call_watch_raise(CALL_WATCH_PUMP);
}

// Records a user command for the next pump (a newer one replaces it).
void gcm_queue_user_command(uint32_t argument);

// Entries.
void cellGcmSetFlipHandler(uint32_t opd);
void cellGcmSetVBlankHandler(uint32_t opd);
void cellGcmSetUserHandler(uint32_t opd);
void cellGcmSetSecondVHandler(uint32_t opd);
void cellGcmSetGraphicsHandler(uint32_t handler);
void cellGcmSetQueueHandler(uint32_t handler);
void cellGcmSetVBlankFrequency(uint32_t value);
void cellGcmSetSecondVFrequency(uint32_t value);
uint32_t cellGcmGetVBlankCount();
void cellGcmSetUserCommand(uint32_t context, uint32_t argument);
uint32_t cellGcmQueueUserCommand(uint32_t argument);

// For the ticker and other host code.
void cellGcmTickVBlank();
uint32_t cellGcm_request_tick();
void cellGcm_set_sema_acquire_geq(uint32_t on);
// take 0 releases the GCM lock (0); otherwise tries to take it for at most `timeout_ms` (1 taken).
uint32_t cellGcm_pump_hold(uint32_t take, uint32_t timeout_ms);
