#pragma once
// The clip worker's own state and steps: a taken frame into the current segment, segments into
// the store, and a save of the store as one MP4 file. Runs on the worker thread only (tests call
// it directly); the audio ring is the one thing it shares.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "media/clips_audio.h"
#include "media/clips_codec.h"
#include "media/clips_store.h"

constexpr int64_t CLIP_FRAME_TICKS = 333'333;      // 1/30 s
constexpr int64_t CLIP_SEGMENT_TICKS = 19'999'999; // a segment takes frames up to 2 s after its start
constexpr int64_t CLIP_STALL_TICKS = 20'000'001;   // no frame for more than 2 s: nothing to save

struct ClipFrame {
    const uint8_t* pixels;
    uint32_t width, height, pitch;
    bool bgra;
    int64_t time;
};

// The one frame handed to the worker: producers only try its lock and never wait.
struct ClipPendingSlot {
    std::mutex lock;
    bool pending = false;
    ClipFrame frame{};
    void (*release)(void*) = nullptr;
    void* context = nullptr;
};
// Stores the frame unless the lock is busy or a frame is pending; true when taken.
bool clip_pending_offer(ClipPendingSlot* slot, const ClipFrame& frame, void (*release)(void*), void* context);
// The worker's take: true with the frame (the slot then free).
bool clip_pending_take(ClipPendingSlot* slot, ClipFrame* frame, void (**release)(void*), void** context);

struct ClipWorker {
    ClipAudioRing* ring = nullptr;
    bool hardware = false;
    int64_t keep = 0;
    std::vector<uint8_t> nv12;
    // The current segment: none while `encoder` is null.
    ClipEncoder* encoder = nullptr;
    ClipBytes stream;
    int64_t start = 0, next = 0, audio_frames = 0;
    std::vector<int16_t> pcm;
    ClipStore store;
    uint32_t saves = 0;
};

void clip_worker_init(ClipWorker* w, ClipAudioRing* ring, int64_t keep_seconds, bool hardware);
// Frees the segment, the store and the picture.
void clip_worker_free(ClipWorker* w);
// The frame converted and written into its segment, a new segment begun when due. Throws the
// ClipFailure that turns clips off (a segment that cannot be made even without hardware, a
// sample or a segment's end that fails).
void clip_worker_frame(ClipWorker* w, const ClipFrame& frame);
// Ends the current segment into the store (its audio written up to its end).
void clip_worker_close_segment(ClipWorker* w, int64_t end);
// A save at `now` into `folder` (empty: the default folder): prints its one line, the saved file
// or why not. A save failure leaves recording on; a segment's failure throws as above.
void clip_worker_save(ClipWorker* w, int64_t now);

// The folder a save writes into: PS3_CLIPS_DIR when set (empty or unreadable: invalid argument),
// else the user's videos folder + "/QVRA Online". 0 or the failure's code.
uint32_t clip_save_folder(std::string* folder);
// "QVRA-yyyymmdd-hhmmss-mmm-<pid>-<counter>" for local time `ms` since 1970.
std::string clip_file_stem(int64_t ms, uint64_t pid, uint32_t counter);
