#include "rsx/gcm_services.h"

// No reference value is queued for publication yet.
void cellGcm_ref_on_poll() {}
