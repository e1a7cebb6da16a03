#include "rsx/gcm_pending.h"

// The 2D engine draws nothing.
void gcm_2d_method(uint32_t, uint32_t, uint32_t) {}
void rsx_user_command(uint32_t) {}
