#include "rsx/gcm_services.h"

// The command FIFO is not walked yet and no handler is set, so nothing is ever pending.
void cellGcm_ref_on_poll() {}
void gcm_pump_handlers() {}
