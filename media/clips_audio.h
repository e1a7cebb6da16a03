#pragma once
// The clip recorder's audio: the ring of recent mixed blocks that the mixer offers (never waiting)
// and the segment's 16-bit stereo taken from it up to a time.
#include <cstdint>
#include <mutex>
#include <vector>

constexpr uint32_t CLIP_AUDIO_SLOTS = 64;
constexpr uint32_t CLIP_AUDIO_BLOCK_MAX = 2048; // stereo frames a block holds
constexpr int64_t CLIP_AUDIO_RATE = 48'000;
constexpr int64_t CLIP_AUDIO_TAKE_MAX = 144'000; // frames one take may add (3 s)

// The samples start on a cache line: the mixer's copy then never splits a store across two.
struct ClipAudioBlock {
    int64_t time;
    uint32_t frames;
    alignas(64) float samples[CLIP_AUDIO_BLOCK_MAX * 2];
};

struct ClipAudioRing {
    std::mutex lock;
    uint32_t count = 0, first = 0;
    ClipAudioBlock slots[CLIP_AUDIO_SLOTS];
};

// Copies one block (interleaved stereo) unless frames is 0 or above the block size, samples is
// null or the ring is busy; a full ring drops its oldest. True when stored.
bool clip_audio_push(ClipAudioRing* ring, const float* samples, uint32_t frames, int64_t time);
void clip_audio_clear(ClipAudioRing* ring);

// One sample as the segment stores it: NaN and infinities silent, limited to [-1, 1], scaled by
// 32767 and truncated toward zero.
int16_t clip_audio_sample(float v);

// The frames from `done` (already written) up to time `until` of a segment that starts at
// `start`: fills `out` with them (silence where no block lies, a later block over an earlier one)
// and drops the blocks that end by `until`. Returns the new frame count (at most 3 s more), or
// `done` with `out` empty when nothing is due.
int64_t clip_audio_take(ClipAudioRing* ring, int64_t start, int64_t done, int64_t until,
                        std::vector<int16_t>* out);
