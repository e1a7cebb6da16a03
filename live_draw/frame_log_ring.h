#pragma once
// The per-frame timing log's ring: frame end copies each formatted row into one of 256 slots
// and never waits; a writer thread of its own drains the slots into the file. One producer, one
// consumer, monotonic atomic indices (slot = index mod 256).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

constexpr uint32_t LD_FRAME_LOG_SLOTS = 256;
constexpr uint32_t LD_FRAME_LOG_ROW_BYTES = 4096;
constexpr uint32_t LD_FRAME_LOG_WAIT_MS = 50; // the writer looks again at least this often

struct LdFrameLogRing {
    char text[LD_FRAME_LOG_SLOTS][LD_FRAME_LOG_ROW_BYTES];
    uint32_t length[LD_FRAME_LOG_SLOTS];
    std::atomic<uint32_t> write, read;
    std::atomic<bool> stop;
    std::mutex lock; // only for the writer's sleep
    std::condition_variable wake;
};

// Copies one row in; false (nothing copied) when the ring is full or the row too long.
bool ld_frame_log_push(LdFrameLogRing* ring, const char* row, uint32_t length);
// The writer's body: writes rows in order until `stop` is set and the ring is empty, then
// flushes `file`.
void ld_frame_log_writer(LdFrameLogRing* ring, std::FILE* file);
// Sets the stop flag and wakes the writer.
void ld_frame_log_stop(LdFrameLogRing* ring);
