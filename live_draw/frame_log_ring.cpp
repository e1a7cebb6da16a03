/*
 * Passes text rows from one producing thread to one file-writing thread. A push fills a slot and
 * then advances `write`; the writer prints that slot and then advances `read`, so each index is
 * stored by one side only.
 */
#include "live_draw/frame_log_ring.h"

#include <chrono>
#include <cstring>

bool ld_frame_log_push(LdFrameLogRing* ring, const char* row, uint32_t length) {
    uint32_t w = ring->write.load(std::memory_order_relaxed);
    // The indices run on past 256, so their unsigned difference is the fill: write 300 less read
    // 44 is 256, full.
    if (length > LD_FRAME_LOG_ROW_BYTES ||
        w - ring->read.load(std::memory_order_acquire) >= LD_FRAME_LOG_SLOTS)
        return false;
    uint32_t slot = w % LD_FRAME_LOG_SLOTS;
    std::memcpy(ring->text[slot], row, length);
    ring->length[slot] = length;
    // Release order makes the text and length visible to the writer before the new index.
    ring->write.store(w + 1, std::memory_order_release);
    ring->wake.notify_one();
    return true;
}

void ld_frame_log_writer(LdFrameLogRing* ring, std::FILE* file) {
    for (;;) {
        uint32_t r = ring->read.load(std::memory_order_relaxed);
        if (r == ring->write.load(std::memory_order_acquire)) {
            // Tested only with the ring found empty, so a backlog is written out before the loop
            // ends.
            if (ring->stop.load(std::memory_order_acquire)) break;
            // A push between the look and the sleep is seen at the latest when the wait times out.
            std::unique_lock<std::mutex> hold(ring->lock);
            ring->wake.wait_for(hold, std::chrono::milliseconds(LD_FRAME_LOG_WAIT_MS), [&] {
                return ring->write.load(std::memory_order_acquire) != r ||
                       ring->stop.load(std::memory_order_acquire);
            });
            continue;
        }
        uint32_t slot = r % LD_FRAME_LOG_SLOTS;
        std::fwrite(ring->text[slot], 1, ring->length[slot], file);
        // The slot is given back only after its text is written, so a push cannot overwrite it.
        ring->read.store(r + 1, std::memory_order_release);
    }
    std::fflush(file);
}

void ld_frame_log_stop(LdFrameLogRing* ring) {
    ring->stop.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> hold(ring->lock);
    ring->wake.notify_all();
}
