/*
 * Holds finished segments in a queue ordered by time. A push checks the new segment before it
 * drops anything, so a refused one costs no older footage. Removals keep `total_bytes` equal to
 * the sum of the queued sizes.
 */
#include "media/clips_store.h"

#include <utility>

namespace {

void drop_front(ClipStore* store) {
    store->total_bytes -= store->segments.front().bytes.size();
    store->segments.pop_front();
}

} // namespace

bool clip_store_push(ClipStore* store, ClipFinished&& segment) {
    uint64_t size = segment.bytes.size();
    if (!store->max_bytes || !store->keep || !size || size > store->max_bytes) return false;
    if (segment.start < 0 || segment.end <= segment.start || segment.end - segment.start > store->keep)
        return false;
    if (!store->segments.empty()) {
        const ClipFinished& newest = store->segments.back();
        if (segment.start < newest.start || segment.end < newest.end) return false;
    }
    // With a keep of 30 s and a segment ending at 45 s, those that start before 15 s go.
    int64_t horizon = segment.end < store->keep ? 0 : segment.end - store->keep;
    // Ends at the latest with an empty queue, as `size` alone was checked against the byte limit.
    while (!store->segments.empty() &&
           (store->segments.size() > CLIP_STORE_MAX_SEGMENTS - 1 || store->segments.front().start < horizon ||
            store->total_bytes + size > store->max_bytes))
        drop_front(store);
    store->total_bytes += size;
    store->segments.push_back(std::move(segment));
    return true;
}

void clip_store_drop_before(ClipStore* store, int64_t time) {
    while (!store->segments.empty() && store->segments.front().start < time)
        drop_front(store);
}

void clip_store_clear(ClipStore* store) {
    store->segments.clear();
    store->total_bytes = 0;
}
