#pragma once
// Entry points of the command front's layers that are not built yet, called where they will sit:
// flips, the 2D engine, fences, resync and its dump, the SPU put hook and the sys_rsx user
// command. Each later layer moves its definition out of gcm_pending.cpp into its own unit.
#include <atomic>
#include <cstdint>

// Makes a flip to display buffer `id` now (queued 0); 0, or 0x80210703 for an id above 7.
uint32_t gcm_make_flip(uint32_t id, uint32_t queued);
// One word of a 2D subchannel.
void gcm_2d_method(uint32_t subchannel, uint32_t method, uint32_t value);
// A SET_REFERENCE value the walker passed at IO offset `io`; published one per pass.
void gcm_fence_push(uint32_t value, uint32_t io);
// Publishes the oldest pending reference value; the caller holds gcm_state.ref_lock.
void gcm_publish_ref();
// How many reference values were published; read without a lock by the lock traces.
extern std::atomic<uint64_t> gcm_fence_count;
// The title's context callback: wraps its full ring back to the start.
void cellGcm_fifo_recycle(uint32_t context);
// Gives up the words from walker_get to `target` and continues at `target`.
void gcm_fifo_resync(const char* reason, uint32_t target);
// Dumps the walker's recent words around IO offset `io`.
void gcm_fifo_diag(uint32_t io);
// Notes an SPU PUT into guest memory (IO command data written by SPU programs).
void gcm_spu_dma_put_hook(uint32_t ea, uint32_t size);
// A user command delivered through the sys_rsx interrupt path.
void rsx_user_command(uint32_t argument);
