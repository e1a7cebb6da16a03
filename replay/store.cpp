/*
 * Does the less common work of a recording's store: new chunks, gaps, rewrites, and the readers'
 * copy. The one producer writes records, then publishes the count with a release store; readers
 * load it with acquire and ask for frames below it. A rewrite touches a published frame, so a
 * sequence number brackets it, which get checks before and after copying. Chunks come from and
 * return to a pool shared by the stores.
 */
#include "replay/store.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace rp {

namespace {

constexpr uint32_t kWords = RECORD_BYTES / 2;

NetInput unpack(const uint16_t (&w)[kWords]) {
    return NetInput{w[0], static_cast<uint8_t>(w[1]), static_cast<uint8_t>(w[1] >> 8),
                    static_cast<uint8_t>(w[2]), static_cast<uint8_t>(w[2] >> 8)};
}

// Chunks of ended recordings kept for the next ones: a new session's chunks then take no fresh
// pages from the system. Any thread may return or take one; a slot is taken by exchange.
constexpr size_t kSpareChunks = 64; // a little over an hour of frames
std::atomic<uint8_t*> spare_chunks[kSpareChunks];

// The relaxed look passes over empty slots cheaply; the exchange decides who gets the chunk and
// may still give null. Its acquire pairs with the release in free_chunk.
uint8_t* new_chunk() {
    for (std::atomic<uint8_t*>& slot : spare_chunks) {
        if (!slot.load(std::memory_order_relaxed)) continue;
        if (uint8_t* c = slot.exchange(nullptr, std::memory_order_acquire)) {
            std::memset(c, 0, CHUNK_BYTES);
            return c;
        }
    }
    return reinterpret_cast<uint8_t*>(new uint16_t[CHUNK_BYTES / 2]());
}

void free_chunk(uint8_t* c) {
    for (std::atomic<uint8_t*>& slot : spare_chunks) {
        uint8_t* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, c, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
    // Allocated as uint16_t, so it is deleted as that type.
    delete[] reinterpret_cast<uint16_t*>(c);
}

} // namespace

Store::Store() {
    chunks_.reserve(CHUNKS_MAX);
}

Store::~Store() {
    if (live.file) std::fclose(static_cast<std::FILE*>(live.file));
    for (uint8_t* c : chunks_)
        free_chunk(c);
}

// Frame 5000 lies in chunk 1 (5000 >> 12) at record 904. The copy is repeated when the sequence
// was odd or changed meanwhile.
NetInput* Store::get(NetInput* out, int player, uint32_t frame) const {
    uint16_t* at = record_at(chunks_.data()[frame >> CHUNK_FRAMES_LOG2], player, frame);
    uint16_t w[kWords];
    for (;;) {
        uint32_t before = rewrite_seq_.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t i = 0; i < kWords; ++i)
            w[i] = std::atomic_ref<uint16_t>(at[i]).load(std::memory_order_relaxed);
        // Keeps the word loads ahead of the second look at the sequence.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (rewrite_seq_.load(std::memory_order_relaxed) == before) break;
    }
    *out = unpack(w);
    return out;
}

bool Store::put_other(uint32_t frame, const NetInput& p1, const NetInput& p2) {
    uint32_t stored = frames_stored_.load(std::memory_order_relaxed);
    if (frame < stored) {
        uint32_t seq = rewrite_seq_.load(std::memory_order_relaxed);
        // Odd before the first word changes: the fence orders this store ahead of the words.
        rewrite_seq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        write_record(chunks_.data()[frame >> CHUNK_FRAMES_LOG2], frame, p1, p2);
        rewrite_seq_.store(seq + 2, std::memory_order_release);
        return true;
    }
    if (frame >= FRAMES_MAX) return false;
    // With 10 frames stored, frame 13 writes neutral inputs to 10, 11 and 12, then its own; the
    // count goes from 10 to 14 once, after the loop.
    for (uint32_t i = stored; i <= frame; ++i) {
        if ((i >> CHUNK_FRAMES_LOG2) >= chunk_count_.load(std::memory_order_relaxed)) {
            // Zero-filled: a new chunk reads as zeros until its frames are written.
            chunks_.push_back(new_chunk());
            last_chunk_ = chunks_.back();
            chunk_count_.store(static_cast<uint32_t>(chunks_.size()), std::memory_order_relaxed);
        }
        if (i == frame)
            write_record(last_chunk_, i, p1, p2);
        else
            write_record(last_chunk_, i, NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL);
    }
    frames_stored_.store(frame + 1, std::memory_order_release);
    return true;
}

} // namespace rp
