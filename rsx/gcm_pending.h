#pragma once
// Entry points of the command front's layers that are not built yet, called where they will sit:
// the 2D engine, resync and its dump, the SPU put hook and the sys_rsx user
// command. Each later layer moves its definition out of gcm_pending.cpp into its own unit.
#include <cstdint>

// One word of a 2D subchannel.
void gcm_2d_method(uint32_t subchannel, uint32_t method, uint32_t value);
// Gives up the words from walker_get to `target` and continues at `target`.
void gcm_fifo_resync(const char* reason, uint32_t target);
// Dumps the walker's recent words around IO offset `io`.
void gcm_fifo_diag(uint32_t io);
// Notes an SPU PUT into guest memory (IO command data written by SPU programs).
void gcm_spu_dma_put_hook(uint32_t ea, uint32_t size);
// The MFC engine's put-notification hook, installed by cellGcmInit.
extern void (*mfc_put_notify_hook)(uint32_t ea, uint32_t size);
// A user command delivered through the sys_rsx interrupt path.
void rsx_user_command(uint32_t argument);
