// The command front's side of the ticker: the table through which a pass reaches the GCM.
#include "display/ticker.h"

#include "rsx/fifo_walker.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_kick.h"
#include "rsx/gcm_pump.h"
#include "rsx/gcm_services.h"

const TickerOps ticker_gcm_ops = {
    cellGcmTickVBlank,                // tick_vblank
    cellGcm_flip_held,                // flip_held
    cellGcm_take_flip_pending,        // take_flip_pending
    cellGcm_flip_request_count,       // flip_request_count
    cellGcm_flip_presented,           // flip_presented
    cellGcmTickFlip,                  // tick_flip
    gcm_pump_handlers,                // pump_handlers
    cellGcm_rsx_process_fifo,         // process_fifo
    cellGcm_fifo_kick_wait_us,        // kick_wait_us
    cellGcmGetCurrentDisplayBufferId, // current_display_buffer
    nullptr,                          // present: the renderer's (ticker.cpp)
    nullptr,                          // pump_messages: the renderer's
    cellGcm_note_presented,           // note_presented
};
