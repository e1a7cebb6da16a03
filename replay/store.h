#pragma once
// One recording's input store: both players' inputs of every confirmed frame in fixed chunks that
// never move, written by one producer without a lock and read below the published frame count.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "replay/model.h"

namespace rp {

constexpr uint32_t CHUNK_FRAMES_LOG2 = 12;
constexpr uint32_t CHUNK_FRAMES = 1u << CHUNK_FRAMES_LOG2;
constexpr uint32_t RECORD_BYTES = 6;
constexpr uint32_t CHUNK_HALF_BYTES = CHUNK_FRAMES * RECORD_BYTES; // 0x6000
constexpr uint32_t CHUNK_BYTES = 2 * CHUNK_HALF_BYTES;             // 0xC000
constexpr uint32_t CHUNKS_MAX = 4096;
constexpr uint32_t FRAMES_MAX = CHUNKS_MAX * CHUNK_FRAMES; // 16,777,216

// The inputs of a recording. `get` copies player (0 or 1)'s input of a frame below the count.
class InputSource {
  public:
    virtual NetInput* get(NetInput* out, int player, uint32_t frame) const = 0;
    virtual uint32_t frame_count() const = 0;

  protected:
    ~InputSource() = default;
};

// The live stream's state (kept here so that one Store carries one recording whole).
struct LiveState {
    std::string path;
    void* file = nullptr;
    uint32_t frames_sent = 0;
    uint32_t progress_sent = 0;
    NetInput last_rows[2] = {NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL};
    uint64_t bytes_written = 0;
    bool session_sent = false;
    uint32_t rules_version = REPLAY_FORMAT_RECORDER; // the stream's, fixed by its first session record
    bool rules_change_logged = false;
    std::vector<uint8_t> pending;
};

class Store final : public InputSource {
  public:
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    NetInput* get(NetInput* out, int player, uint32_t frame) const override;
    uint32_t frame_count() const override { return frames_stored_.load(std::memory_order_acquire); }

    // The one producer: stores a frame, filling a gap with neutral inputs. False when the chunk
    // table is full (the frame is dropped). A frame stored already is rewritten under the rewrite
    // sequence, so a reader sees either its old or its new inputs, never half of each.
    bool put(uint32_t frame, const NetInput& p1, const NetInput& p2) {
        return put_inline(frame, p1, p2) || put_other(frame, p1, p2);
    }
    // Nearly every call: the next frame inside the last chunk, stored inline. False, storing
    // nothing, for any other frame (`put_other`'s).
    bool put_inline(uint32_t frame, const NetInput& p1, const NetInput& p2) {
        if (frame != frames_stored_.load(std::memory_order_relaxed) || (frame & (CHUNK_FRAMES - 1)) == 0)
            [[unlikely]]
            return false;
        // Both records are read before either is stored: a store into the chunk may alias the
        // caller's inputs for all the compiler knows, and a read behind it waits on its address.
        const PlainRecord r1 = load_plain(p1), r2 = load_plain(p2);
        // No reader looks at this frame before the count below is published: plain stores.
        uint8_t* at = last_chunk_ + (frame & (CHUNK_FRAMES - 1)) * RECORD_BYTES;
        store_plain(at, r1);
        store_plain(at + CHUNK_HALF_BYTES, r2);
        frames_stored_.store(frame + 1, std::memory_order_release);
        return true;
    }
    // A new chunk, a gap or a rewrite.
    bool put_other(uint32_t frame, const NetInput& p1, const NetInput& p2);

    std::atomic<uint32_t> last_frame{0};

    // Guarded by the recorder's mutex.
    std::vector<ReplayCapsuleEntry> capsules;
    uint32_t capsules_written = 0;
    ReplayContent content;
    std::string replay_path;
    bool names_kept = true;
    LiveState live;

  private:
    // A record's three words in the file's byte order: buttons, then the axes in pairs; each
    // word stored whole, so a reader never sees a torn one.
    static void store_words(uint16_t* at, const NetInput& in) {
        std::atomic_ref<uint16_t>(at[0]).store(in.buttons, std::memory_order_relaxed);
        std::atomic_ref<uint16_t>(at[1]).store(static_cast<uint16_t>(in.lx | in.ly << 8),
                                               std::memory_order_relaxed);
        std::atomic_ref<uint16_t>(at[2]).store(static_cast<uint16_t>(in.rx | in.ry << 8),
                                               std::memory_order_relaxed);
    }
    // A record's bytes as two words, read whole and stored from there, for a frame no reader can
    // see yet: on a little-endian host the struct's bytes are the record's.
    struct PlainRecord {
        uint32_t head;
        uint16_t tail;
    };
    static PlainRecord load_plain(const NetInput& in) {
        static_assert(std::endian::native == std::endian::little && sizeof in == RECORD_BYTES);
        PlainRecord r;
        std::memcpy(&r.head, &in, sizeof r.head);
        std::memcpy(&r.tail, reinterpret_cast<const uint8_t*>(&in) + sizeof r.head, sizeof r.tail);
        return r;
    }
    static void store_plain(uint8_t* at, PlainRecord r) {
        std::memcpy(at, &r.head, sizeof r.head);
        std::memcpy(at + sizeof r.head, &r.tail, sizeof r.tail);
    }
    static uint16_t* record_at(uint8_t* chunk, int player, uint32_t frame) {
        return reinterpret_cast<uint16_t*>(chunk) + static_cast<uint32_t>(player) * (CHUNK_HALF_BYTES / 2) +
               (frame & (CHUNK_FRAMES - 1)) * (RECORD_BYTES / 2);
    }
    static void write_record(uint8_t* chunk, uint32_t frame, const NetInput& p1, const NetInput& p2) {
        store_words(record_at(chunk, 0, frame), p1);
        store_words(record_at(chunk, 1, frame), p2);
    }

    std::vector<uint8_t*> chunks_;  // capacity CHUNKS_MAX from creation: entries never move
    uint8_t* last_chunk_ = nullptr; // the producer's own copy of the chunk table's last entry
    std::atomic<uint32_t> chunk_count_{0};
    std::atomic<uint32_t> frames_stored_{0};
    mutable std::atomic<uint32_t> rewrite_seq_{0}; // odd while a stored frame is rewritten
};

// The writer's view: the Store's inputs below the count frozen at its snapshot.
class Frozen final : public InputSource {
  public:
    Frozen(const InputSource* source, uint32_t count) : source_(source), count_(count) {}
    NetInput* get(NetInput* out, int player, uint32_t frame) const override {
        return source_->get(out, player, frame);
    }
    uint32_t frame_count() const override { return count_; }

  private:
    const InputSource* source_;
    uint32_t count_;
};

} // namespace rp
