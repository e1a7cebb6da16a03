/*
 * Turns captured frames into short encoded segments held in memory and, on request, joins the held
 * segments into one MP4. A frame passes through the pending slot, is converted to NV12 and goes to
 * the open segment's encoder, which writes into the worker's own stream; closing the segment
 * copies its bytes to the store. A save closes the open segment first, trims the store and joins
 * what is left. clip_worker_init has to run before the first frame, because conversion writes into
 * the buffer it sizes.
 */
#include "media/clips_worker.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "host/calendar.h"
#include "host/folders.h"
#include "host/fs.h"
#include "host/process.h"
#include "media/clips_convert.h"
#include "src/core/process/env.h"

namespace {

constexpr char kFolderLeaf[] = "QVRA Online";
constexpr uint32_t kWin32Facility = 0x80070000;
constexpr uint32_t kErrorLow = 0xFFFF;
constexpr size_t kStemBytes = 96;

// Keeps the low 16 bits of a system error and sets the Win32 facility over them: error 5 becomes
// 0x80070005.
uint32_t as_status(uint32_t error) {
    return kWin32Facility | (error & kErrorLow);
}

// Writes the audio from where the segment's last write stopped up to `until`. The sample time
// comes from the running frame count and not from a sum of durations, so rounding does not build
// up from write to write.
void write_audio(ClipWorker* w, int64_t until) {
    int64_t done = w->audio_frames;
    int64_t target = clip_audio_take(w->ring, w->start, done, until, &w->pcm);
    if (target == done) return;
    clip_encoder_audio(w->encoder, w->pcm.data(), static_cast<uint32_t>(target - done),
                       done * CLIP_TICKS_PER_SECOND / CLIP_AUDIO_RATE);
    w->audio_frames = target;
}

void free_segment(ClipWorker* w) {
    // The encoder was opened on this stream, so it goes first.
    clip_encoder_close(w->encoder);
    w->encoder = nullptr;
    w->stream = ClipBytes{};
}

void open_segment(ClipWorker* w, int64_t start, bool hardware) {
    w->stream = ClipBytes{};
    if (!clip_bytes_reserve(&w->stream)) throw ClipFailure{CLIP_E_OUTOFMEMORY};
    // Set only when the open succeeds; a throw leaves it null, which the other steps read as no
    // open segment.
    w->encoder = clip_encoder_open(&w->stream, hardware);
    w->start = start;
    w->next = 0;
    w->audio_frames = 0;
}

void begin_segment(ClipWorker* w, int64_t start) {
    try {
        open_segment(w, start, w->hardware);
    } catch (const ClipFailure&) {
        if (!w->hardware) throw;
        std::fprintf(stderr, "[clips] hardware path unavailable; retry software H.264\n");
        // Stays off for later segments too, so a failed hardware path is not tried again.
        w->hardware = false;
        open_segment(w, start, false);
    }
}

// Steps 6 to 8: the file written from the kept segments and moved to its name.
void join_into(ClipWorker* w, const std::string& partial, const std::string& final_name) {
    ClipJoin* j = nullptr;
    try {
        j = clip_join_open(partial.c_str());
        int64_t base = w->store.segments.front().start;
        for (const ClipFinished& s : w->store.segments)
            clip_join_add(j, s.bytes, s.start - base);
        clip_join_finish(j);
        clip_join_close(j);
        // Closed already: the handler below must not close it again if the move fails.
        j = nullptr;
        uint32_t error = 0;
        if (!host_move_noreplace(partial.c_str(), final_name.c_str(), &error))
            throw ClipFailure{as_status(error)};
    } catch (...) {
        clip_join_close(j);
        host_fs_unlink(partial.c_str());
        throw;
    }
}

} // namespace

bool clip_pending_offer(ClipPendingSlot* slot, const ClipFrame& frame, void (*release)(void*),
                        void* context) {
    std::unique_lock<std::mutex> hold(slot->lock, std::try_to_lock);
    // A refusal stores nothing and does not call `release`, so the frame stays the caller's to
    // release.
    if (!hold.owns_lock() || slot->pending) return false;
    slot->frame = frame;
    slot->release = release;
    slot->context = context;
    slot->pending = true;
    return true;
}

bool clip_pending_take(ClipPendingSlot* slot, ClipFrame* frame, void (**release)(void*), void** context) {
    std::lock_guard<std::mutex> hold(slot->lock);
    if (!slot->pending) return false;
    slot->pending = false;
    *frame = slot->frame;
    *release = slot->release;
    *context = slot->context;
    return true;
}

void clip_worker_init(ClipWorker* w, ClipAudioRing* ring, int64_t keep_seconds, bool hardware) {
    w->ring = ring;
    w->hardware = hardware;
    w->keep = keep_seconds * CLIP_TICKS_PER_SECOND;
    w->nv12.assign(CLIP_NV12_BYTES, 0);
    w->store.max_bytes = CLIP_STORE_MAX_BYTES;
    w->store.keep = w->keep;
}

void clip_worker_free(ClipWorker* w) {
    free_segment(w);
    clip_store_clear(&w->store);
    w->nv12 = {};
}

void clip_worker_close_segment(ClipWorker* w, int64_t end) {
    if (!w->encoder) return;
    try {
        write_audio(w, end);
        clip_encoder_finish(w->encoder);
    } catch (...) {
        // The broken segment is dropped whole, leaving `encoder` null so that a later call cannot
        // finish it twice.
        free_segment(w);
        throw;
    }
    ClipFinished f;
    // A copy holds just the written bytes; moving the vector would carry the stream's whole
    // reserved capacity into the store.
    f.bytes.assign(w->stream.bytes.begin(), w->stream.bytes.end());
    f.start = w->start;
    f.end = w->next;
    free_segment(w);
    clip_store_push(&w->store, std::move(f));
}

void clip_worker_frame(ClipWorker* w, const ClipFrame& frame) {
    if (!clip_convert_nv12(frame.pixels, frame.width, frame.height, frame.pitch, frame.bgra, w->nv12.data()))
        return;
    int64_t t = frame.time;
    // With a start of 0, a frame at 19,999,999 can still join and one at 20,000,000 opens a new
    // segment. `next` less one frame is the last frame's time, so a repeated time joins but an
    // earlier one does not.
    bool joins = w->encoder && t - w->start <= CLIP_SEGMENT_TICKS && t >= w->next - CLIP_FRAME_TICKS;
    if (!joins) {
        if (w->encoder) {
            // Cuts the old segment where the new one starts, so their spans do not overlap: after
            // a frame at 19,900,000 `next` is 20,233,333, and a frame at 20,000,000 pulls it back
            // to 20,000,000.
            if (t >= w->start && t < w->next) w->next = t;
            clip_worker_close_segment(w, w->next);
        }
        begin_segment(w, t);
    }
    try {
        clip_encoder_video(w->encoder, w->nv12.data(), t - w->start, CLIP_FRAME_TICKS);
        w->next = t + CLIP_FRAME_TICKS;
        // Audio goes only up to this frame's time; the rest waits for the next frame or the close.
        write_audio(w, t);
    } catch (...) {
        free_segment(w);
        throw;
    }
}

uint32_t clip_save_folder(std::string* folder) {
    const char* dir = env_get("PS3_CLIPS_DIR");
    if (dir) {
        if (!*dir) return CLIP_E_INVALIDARG;
        *folder = dir;
        return 0;
    }
    std::string videos = host_videos_folder();
    if (videos.empty()) return CLIP_E_INVALIDARG;
    uint32_t error = 0;
    // The videos folder itself may be missing on a fresh Linux account.
    if (!host_make_folder(videos.c_str(), &error)) return as_status(error);
    *folder = videos + "/" + kFolderLeaf;
    return 0;
}

std::string clip_file_stem(int64_t ms, uint64_t pid, uint32_t counter) {
    std::tm tm{};
    int64_t seconds = ms / 1000;
    // A failed conversion gives the zeroed date 19000100-000000; the milliseconds, process id and
    // counter still tell names apart.
    if (!host_local_tm(seconds, &tm)) tm = std::tm{};
    char stem[kStemBytes];
    std::snprintf(stem, sizeof stem, "QVRA-%04u%02u%02u-%02u%02u%02u-%03u-%llu-%u",
                  static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                  static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                  static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec),
                  static_cast<unsigned>(ms % 1000), static_cast<unsigned long long>(pid), counter);
    return stem;
}

void clip_worker_save(ClipWorker* w, int64_t now) {
    // Outside the try below, so a failure here reaches the caller instead of being printed as a
    // failed save.
    if (w->encoder) clip_worker_close_segment(w, w->next);
    clip_store_drop_before(&w->store, now - w->keep > 0 ? now - w->keep : 0);
    if (w->store.segments.empty()) {
        std::fprintf(stderr, "[clips] no frames buffered yet\n");
        return;
    }
    // With the last end at 100,000,000, a save at 120,000,000 goes ahead and one at 120,000,001 is
    // refused.
    if (now - w->store.segments.back().end >= CLIP_STALL_TICKS) {
        std::fprintf(stderr, "[clips] capture stalled; no recent frames to save\n");
        return;
    }
    try {
        std::string folder;
        if (uint32_t code = clip_save_folder(&folder)) throw ClipFailure{code};
        uint32_t error = 0;
        if (!host_make_folder(folder.c_str(), &error)) throw ClipFailure{as_status(error)};
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        std::string name = folder + "/" + clip_file_stem(ms, host_process_id(), ++w->saves);
        join_into(w, name + ".partial.mp4", name + ".mp4");
        double seconds = static_cast<double>(w->store.segments.back().end - w->store.segments.front().start) /
                         static_cast<double>(CLIP_TICKS_PER_SECOND);
        std::fprintf(stderr, "[clips] saved %.2f s MP4 in %s\n", seconds, folder.c_str());
    } catch (const ClipFailure& f) {
        std::fprintf(stderr, "[clips] save failed 0x%08lx\n", static_cast<unsigned long>(f.code));
    }
}
