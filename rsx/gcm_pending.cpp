#include "rsx/gcm_pending.h"

void rsx_user_command(uint32_t) {}
