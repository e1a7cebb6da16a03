#include "replay/store.h"

#include <cstdio>
#include <thread>

namespace rp {

namespace {

constexpr uint32_t kWords = RECORD_BYTES / 2;
constexpr uint32_t kHalfWords = CHUNK_HALF_BYTES / 2;

// A record's three words in the file's byte order: buttons, then the axes in pairs.
void pack(NetInput in, uint16_t (&w)[kWords]) {
    w[0] = in.buttons;
    w[1] = static_cast<uint16_t>(in.lx | in.ly << 8);
    w[2] = static_cast<uint16_t>(in.rx | in.ry << 8);
}
NetInput unpack(const uint16_t (&w)[kWords]) {
    return NetInput{w[0], static_cast<uint8_t>(w[1]), static_cast<uint8_t>(w[1] >> 8),
                    static_cast<uint8_t>(w[2]), static_cast<uint8_t>(w[2] >> 8)};
}

uint16_t* record_at(uint8_t* chunk, int player, uint32_t frame) {
    auto* words = reinterpret_cast<uint16_t*>(chunk);
    return words + static_cast<uint32_t>(player) * kHalfWords + (frame & (CHUNK_FRAMES - 1)) * kWords;
}

[[gnu::always_inline]] inline void store_words(uint16_t* at, NetInput in) {
    uint16_t w[kWords];
    pack(in, w);
    for (uint32_t i = 0; i < kWords; ++i)
        std::atomic_ref<uint16_t>(at[i]).store(w[i], std::memory_order_relaxed);
}

} // namespace

Store::Store() {
    chunks_.reserve(CHUNKS_MAX);
}

Store::~Store() {
    if (live.file) std::fclose(static_cast<std::FILE*>(live.file));
    for (uint8_t* c : chunks_)
        delete[] reinterpret_cast<uint16_t*>(c);
}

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
        std::atomic_thread_fence(std::memory_order_acquire);
        if (rewrite_seq_.load(std::memory_order_relaxed) == before) break;
    }
    *out = unpack(w);
    return out;
}

void Store::write_record(uint32_t frame, NetInput p1, NetInput p2) {
    uint8_t* chunk = chunks_.data()[frame >> CHUNK_FRAMES_LOG2];
    store_words(record_at(chunk, 0, frame), p1);
    store_words(record_at(chunk, 1, frame), p2);
}

bool Store::put(uint32_t frame, NetInput p1, NetInput p2) {
    uint32_t stored = frames_stored_.load(std::memory_order_relaxed);
    if (frame < stored) {
        uint32_t seq = rewrite_seq_.load(std::memory_order_relaxed);
        rewrite_seq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        write_record(frame, p1, p2);
        rewrite_seq_.store(seq + 2, std::memory_order_release);
        return true;
    }
    if (frame >= FRAMES_MAX) return false;
    for (uint32_t i = stored; i <= frame; ++i) {
        if ((i >> CHUNK_FRAMES_LOG2) >= chunk_count_.load(std::memory_order_relaxed)) {
            // Value-initialised: a new chunk reads as zeros until its frames are written.
            chunks_.push_back(reinterpret_cast<uint8_t*>(new uint16_t[CHUNK_BYTES / 2]()));
            chunk_count_.store(static_cast<uint32_t>(chunks_.size()), std::memory_order_relaxed);
        }
        if (i == frame)
            write_record(i, p1, p2);
        else
            write_record(i, NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL);
    }
    frames_stored_.store(frame + 1, std::memory_order_release);
    return true;
}

} // namespace rp
