#pragma once
// References and ring recycling. SET_REFERENCE values the walker passes queue in a ring and appear
// in the control register's ref word one per walker pass or per guest poll, as fences complete on
// the console; and the title's context callback wraps its full ring back to the start and waits
// until the walker has caught up there.
#include <atomic>
#include <cstdint>

// Values published into the ref word since start (read without a lock by traces).
extern std::atomic<uint64_t> gcm_publish_ref_count;

// A SET_REFERENCE value met at IO offset `io`; the oldest is dropped when 4096 wait.
void gcm_fence_push(uint32_t value, uint32_t io);
// Publishes the oldest waiting value; the caller holds gcm_state.ref_lock.
void gcm_publish_ref();
// The title's context callback: its ring at `context` is full.
void cellGcm_fifo_recycle(uint32_t context);
