#include "rsx/gcm_pending.h"

#include "rsx/gcm_state.h"

// Flips are not shown yet, the 2D engine draws nothing and no reference value is published.
uint32_t gcm_make_flip(uint32_t id, uint32_t) { return id > 7 ? GCM_ERROR_INVALID_VALUE : GCM_OK; }
void gcm_2d_method(uint32_t, uint32_t, uint32_t) {}
void gcm_fence_push(uint32_t, uint32_t) {}
void gcm_publish_ref() {}
std::atomic<uint64_t> gcm_fence_count{0};
void cellGcm_fifo_recycle(uint32_t) {}

// Nothing is rescued from the skipped words yet.
void gcm_fifo_resync(const char*, uint32_t target) { gcm_state.walker_get.set(target); }
void gcm_fifo_diag(uint32_t) {}
void gcm_spu_dma_put_hook(uint32_t, uint32_t) {}
void rsx_user_command(uint32_t) {}
