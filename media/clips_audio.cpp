/*
 * Carries mixed sound from the mixer to the segment's writer through a ring guarded by one lock. A
 * push copies a block in at the tail; a take lays the blocks over silence by their times, then
 * frees those that are used up. Passing each take's result back as the next `done` makes
 * successive takes join without gap or overlap.
 */
#include "media/clips_audio.h"

#include <cmath>
#include <cstring>

#include "media/clips_store.h"

namespace {

int64_t frame_at(int64_t time, int64_t start) {
    return (time - start) * CLIP_AUDIO_RATE / CLIP_TICKS_PER_SECOND;
}

} // namespace

bool clip_audio_push(ClipAudioRing* ring, const float* samples, uint32_t frames, int64_t time) {
    if (!frames || frames > CLIP_AUDIO_BLOCK_MAX || !samples) return false;
    std::unique_lock<std::mutex> hold(ring->lock, std::try_to_lock);
    if (!hold.owns_lock()) return false;
    // The freed oldest slot becomes the new tail: with `first` 5 and 64 blocks, `first` moves to 6
    // and the write goes to (6 + 63) % 64 = 5.
    if (ring->count == CLIP_AUDIO_SLOTS) {
        ring->first = (ring->first + 1) % CLIP_AUDIO_SLOTS;
        ring->count--;
    }
    ClipAudioBlock& b = ring->slots[(ring->first + ring->count) % CLIP_AUDIO_SLOTS];
    b.time = time;
    b.frames = frames;
    std::memcpy(b.samples, samples, sizeof(float) * 2 * frames);
    ring->count++;
    return true;
}

void clip_audio_clear(ClipAudioRing* ring) {
    std::lock_guard<std::mutex> hold(ring->lock);
    ring->count = ring->first = 0;
}

int16_t clip_audio_sample(float v) {
    // Comes before the limits because NaN compares false with both and would reach the cast.
    if (!std::isfinite(v)) return 0;
    if (v > 1.0f) v = 1.0f;
    if (v < -1.0f) v = -1.0f;
    return static_cast<int16_t>(v * 32767.0f);
}

int64_t clip_audio_take(ClipAudioRing* ring, int64_t start, int64_t done, int64_t until,
                        std::vector<int16_t>* out) {
    out->clear();
    int64_t target = frame_at(until, start);
    if (target <= done) return done;
    if (target - done > CLIP_AUDIO_TAKE_MAX) target = done + CLIP_AUDIO_TAKE_MAX;
    out->assign(static_cast<size_t>(target - done) * 2, 0);
    std::lock_guard<std::mutex> hold(ring->lock);
    for (uint32_t i = 0; i < ring->count; i++) {
        const ClipAudioBlock& b = ring->slots[(ring->first + i) % CLIP_AUDIO_SLOTS];
        int64_t f = frame_at(b.time, start);
        // A block may straddle two takes. With `done` 480, `target` 960 and a block of 1024 frames
        // at 0, frames 480 to 959 are copied now; the block ends after `until`, so it stays for
        // the next take.
        int64_t from = f > done ? f : done;
        int64_t to = f + b.frames < target ? f + b.frames : target;
        for (int64_t k = from; k < to; k++) {
            int16_t* dst = out->data() + (k - done) * 2;
            const float* src = b.samples + (k - f) * 2;
            dst[0] = clip_audio_sample(src[0]);
            dst[1] = clip_audio_sample(src[1]);
        }
    }
    while (ring->count) {
        const ClipAudioBlock& b = ring->slots[ring->first];
        if (b.time + int64_t{b.frames} * CLIP_TICKS_PER_SECOND / CLIP_AUDIO_RATE > until) break;
        ring->first = (ring->first + 1) % CLIP_AUDIO_SLOTS;
        ring->count--;
    }
    return target;
}
