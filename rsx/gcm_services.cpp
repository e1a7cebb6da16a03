#include "rsx/gcm_services.h"

// The command FIFO is not walked yet, so no reference value is ever pending.
void cellGcm_ref_on_poll() {}
