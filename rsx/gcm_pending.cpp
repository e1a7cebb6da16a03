#include "rsx/gcm_pending.h"

#include "rsx/gcm_state.h"

// The 2D engine draws nothing.
void gcm_2d_method(uint32_t, uint32_t, uint32_t) {}

// Nothing is rescued from the skipped words yet.
void gcm_fifo_resync(const char*, uint32_t target) { gcm_state.walker_get.set(target); }
void gcm_fifo_diag(uint32_t) {}
void gcm_spu_dma_put_hook(uint32_t, uint32_t) {}
void (*mfc_put_notify_hook)(uint32_t, uint32_t) = nullptr;
void rsx_user_command(uint32_t) {}
