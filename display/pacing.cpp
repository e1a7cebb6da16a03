#include "display/pacing.h"

#include "display/ticker.h"
#include "rsx/fifo_walker.h"
#include "rsx/gcm_kick.h"

// The command front's side of the ticker. Flips are not made yet, so none is ever held or
// pending; the ticker walks the FIFO and waits for kicks.
namespace {
void no_vblank_work() {}
uint32_t none() { return 0; }
int32_t nothing_presented() { return 0; }
} // namespace

const TickerOps ticker_gcm_ops = {
    no_vblank_work,            // tick_vblank
    none,                      // flip_held
    none,                      // take_flip_pending
    none,                      // flip_request_count
    nothing_presented,         // flip_presented
    no_vblank_work,            // tick_flip
    no_vblank_work,            // pump_handlers
    cellGcm_rsx_process_fifo,  // process_fifo
    cellGcm_fifo_kick_wait_us, // kick_wait_us
    none,                      // current_display_buffer
    nullptr,                   // present: the renderer's (ticker.cpp)
    nullptr,                   // pump_messages: the renderer's
};
