#include "rsx/gcm_services.h"

// No reference value is queued for publication yet and no handler can be set, so nothing is ever
// pending.
void cellGcm_ref_on_poll() {}
void gcm_pump_handlers() {}
