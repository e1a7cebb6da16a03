#pragma once
// The replay recorder: one per process, fed by the session, the confirmed-frame hand-over, the
// fight-start note and the frame handler; its Store is what the writer and the live stream read.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "replay/model.h"
#include "replay/store.h"

namespace rp {

constexpr uint32_t SAVE_NONE = 0xFFFFFFFFu;
constexpr uint32_t SAVE_PERIOD_FRAMES = 3600;
constexpr uint32_t SAVE_AFTER_MATCH_FRAMES = 420;
constexpr uint32_t COST_LINE_FRAMES = 3600;
constexpr uint32_t COST_SAMPLE_FRAMES = 256;

constexpr uint64_t hash_every_magic_of(uint32_t interval) {
    return ~uint64_t{0} / interval + 1;
}

struct Recorder {
    std::mutex mutex; // guards everything below but the atomics
    std::shared_ptr<Store> current;
    bool recording = false;
    bool pending_fight = false;
    ReplayFightDescription fight;
    std::shared_ptr<Store> handover;
    // Stops still writing their session's last file, and their end: a second stop (the network
    // thread's, when a peer leaves) waits for them, so the process never ends before the file is whole.
    uint32_t stops_writing = 0;
    std::condition_variable stop_written;

    // The writer's auto-reset event and whether its thread runs (created on first use).
    bool writer_signalled = false;
    bool writer_started = false;
    bool writer_failed = false;
    std::condition_variable writer_wake;

    std::mutex live_mutex;
    std::mutex file_mutex;
    std::atomic<uint32_t> save_counter{0};
    uint32_t last_written_serial = 0; // under file_mutex
    // Rounds of saving ended (a file written, refused or skipped): equal to the save counter
    // when no save is under way.
    std::atomic<uint32_t> writes_done{0};

    // Stores withdrawn from the producer's line, dropped by the producer itself (see ProducerLine).
    std::vector<std::shared_ptr<Store>> retired;
    // The save schedule's frames (mutex held); the producer's line keeps the earlier one.
    std::atomic<uint32_t> due_after_match{SAVE_NONE};
    std::atomic<uint32_t> due_periodic{SAVE_PERIOD_FRAMES};

    // Cost totals, written by the frame end's full path, logged and zeroed by it or by the
    // stopping thread: the other calls' ticks, the most of a frame, the producer's sampled frames.
    std::atomic<int64_t> cost_total{0}, cost_max{0}, cost_sampled_total{0};
    std::atomic<uint32_t> cost_sampled{0};
};
Recorder& recorder();

// What the producer's per-frame calls read and write: one cache line at a fixed address (no
// guard, no pointer to follow). The producer is the one thread that hands confirmed frames and
// ticks the frame end; a frame that needs more than the usual work takes the full path.
struct alignas(64) ProducerLine {
    // The Store recorded into. One that leaves (a stop or a new start) is parked in the
    // recorder's `retired` and dropped by the producer at the start of its next full path (a
    // sampled frame comes every COST_SAMPLE_FRAMES frames), when it holds no pointer from before,
    // so the producer never writes into a freed Store; the usual path never looks at the flag.
    std::atomic<Store*> store{nullptr};
    std::atomic<bool> retired_pending{false};
    // The hash interval as 2^64 / interval, rounded up: a frame is a multiple of the interval
    // exactly when its product with this is at most this less one (a multiply for a division).
    std::atomic<uint64_t> hash_every_magic{hash_every_magic_of(REPLAY_HASH_INTERVAL_DEFAULT)};
    std::atomic<uint32_t> save_due{SAVE_PERIOD_FRAMES}; // the earlier of the schedule's two frames
    // Frames closed since the last cost line. The producer's usual work (a frame stored inline,
    // the frame end) reads the clock only in a frame whose count is a multiple of
    // COST_SAMPLE_FRAMES: a clock read costs more than storing a frame. Its rare work (a new
    // chunk, a gap, a rewrite, a due save) and the other threads' calls are always timed, into
    // `cost_others`, which the frame end adds to its frame.
    std::atomic<uint32_t> cost_counted{0};
    std::atomic<int64_t> cost_others{0};
    int64_t cost_producer = 0; // the sampled frame's ticks so far; the producer's own
};
extern ProducerLine producer_line;

// The recording entry points are the slots of src/core/replay_slots.h (filled in recorder.cpp);
// the match driver's fight description comes through the FIGHT START note.
void replay_set_fight_description(const ReplayFightDescription& desc);

// The current Store (also after the recording stopped, until the next start); a test's look.
std::shared_ptr<Store> replay_current_store();

[[gnu::format(printf, 1, 2)]] void replay_log(const char* format, ...);
std::string replay_utc_timestamp();
// The file name's form for a local time and tag; the folder joined with the host's separator.
std::string replay_file_name(int year, int month, int day, int hour, int minute, int second, uint16_t tag);
std::string replay_join_path(const std::string& folder, const std::string& name);

} // namespace rp
