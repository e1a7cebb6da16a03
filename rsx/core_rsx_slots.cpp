// The command front's answers to what the core below it asks. A constant table: whole before the
// first static initialiser runs.
#include "rsx/gcm_flip.h"
#include "rsx/gcm_services.h"
#include "src/core/rsx_slots.h"

constinit const CoreRsxSlots core_rsx_slots = {
    .pending_acquire_addr = &gcm_state.pending_acquire_addr.v,
    .pump_flags = &gcm_state.pump_flags.v,
    .pending_user_command = &gcm_state.pending_user_command.v,
    .pump_run = gcm_pump_run,
    .ref_on_poll = cellGcm_ref_on_poll,
    .flip_request_count = cellGcm_flip_request_count,
};
