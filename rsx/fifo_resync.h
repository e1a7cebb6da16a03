#pragma once
// When the walker cannot follow the stream it gives up the words up to a target and goes on there;
// the references and queued flips among the skipped words are kept, and a command range that an
// SPU program wrote just below the target is landed on instead of skipped. SPU PUTs into IO-mapped
// memory are recorded for that, and the walker's recent words can be dumped.
#include <cstdint>

// The walker gives up from walker_get to `target` ("unmapped-JUMP", "unmapped-CALL", "jump-park",
// "stuck-get", "circling", "stray-RET", "nested-CALL"); leaves walker_get at the landing point and
// starts the scan of the given-up words for fences and flips.
void gcm_fifo_resync(const char* reason, uint32_t target);
// Scans on with `budget` words (each costs one, and so does each page skipped); true when no scan
// is pending any more. The walker walks on only after the scan is done, so the kept fences come
// before those of the words past the landing point.
bool gcm_fifo_rescue(uint32_t& budget);
// The MFC engine's put notification: an SPU wrote `size` bytes at guest address `ea`.
void gcm_spu_dma_put_hook(uint32_t ea, uint32_t size);
// Dumps the put history, the last words walked and the words around IO offset `io`.
void gcm_fifo_diag(uint32_t io);
