#pragma once
// One recording's input store: both players' inputs of every confirmed frame in fixed chunks that
// never move, written by one producer without a lock and read below the published frame count.
#include <atomic>
#include <cstdint>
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
    bool put(uint32_t frame, NetInput p1, NetInput p2);

    std::atomic<uint32_t> last_frame{0};

    // Guarded by the recorder's mutex.
    std::vector<ReplayCapsuleEntry> capsules;
    uint32_t capsules_written = 0;
    ReplayContent content;
    std::string replay_path;
    bool names_kept = true;
    LiveState live;

  private:
    void write_record(uint32_t frame, NetInput p1, NetInput p2);

    std::vector<uint8_t*> chunks_; // capacity CHUNKS_MAX from creation: entries never move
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
