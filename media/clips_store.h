#pragma once
// The finished clip segments of the keep window, oldest first, within a byte and a count budget.
#include <cstdint>
#include <deque>
#include <vector>

constexpr int64_t CLIP_TICKS_PER_SECOND = 10'000'000; // the recorder's 100-ns units
constexpr uint64_t CLIP_STORE_MAX_BYTES = 64ull << 20;
constexpr uint32_t CLIP_STORE_MAX_SEGMENTS = 512;

struct ClipFinished {
    std::vector<uint8_t> bytes;
    int64_t start = 0, end = 0;
};

struct ClipStore {
    uint64_t max_bytes = CLIP_STORE_MAX_BYTES;
    int64_t keep = 0;
    uint64_t total_bytes = 0;
    std::deque<ClipFinished> segments;
};

// Takes the segment, making room by dropping the oldest; false (the segment discarded) when it
// cannot be kept: an empty or oversized one, a bad span, one longer than the keep window, or
// one that starts or ends before the newest kept one.
bool clip_store_push(ClipStore* store, ClipFinished&& segment);
// Drops the segments at the front that start before `time`.
void clip_store_drop_before(ClipStore* store, int64_t time);
void clip_store_clear(ClipStore* store);
