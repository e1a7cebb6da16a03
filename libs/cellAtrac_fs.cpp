/*
 * Keeps the latest file reads in a small ring, so that a guest buffer address can be traced back
 * to a file and offset. Writers overwrite the oldest entry, readers walk back from the newest, and
 * both get or leave whole copies under the ring's lock.
 */
#include "libs/cellAtrac_fs.h"

#include <cstdio>
#include <mutex>

namespace {

struct Ring {
    std::mutex lock;
    CellAtracFsRead entry[CELL_ATRAC_FS_RING] = {};
    uint32_t next = 0, used = 0;
};

Ring& ring() {
    static Ring r;
    return r;
}

} // namespace

void cellAtrac_fs_read(uint32_t buffer, int64_t position, uint32_t count, const char* path) {
    if (count < CELL_ATRAC_FS_MIN_READ || !path || !*path) return;
    Ring& r = ring();
    std::lock_guard<std::mutex> hold(r.lock);
    CellAtracFsRead& e = r.entry[r.next];
    e.buffer = buffer;
    e.position = position;
    e.count = count;
    // A longer path is cut to fit, still terminated.
    std::snprintf(e.path, sizeof e.path, "%s", path);
    r.next = (r.next + 1) % CELL_ATRAC_FS_RING;
    if (r.used < CELL_ATRAC_FS_RING) r.used++;
}

bool cellAtrac_fs_find(uint32_t buffer, CellAtracFsRead* out) {
    Ring& r = ring();
    std::lock_guard<std::mutex> hold(r.lock);
    for (uint32_t k = 1; k <= r.used; k++) {
        // `next` is the slot to write, so k = 1 is the newest: with next 0 and eight entries,
        // index 7.
        const CellAtracFsRead& e = r.entry[(r.next + CELL_ATRAC_FS_RING - k) % CELL_ATRAC_FS_RING];
        if (e.buffer == buffer) {
            *out = e;
            return true;
        }
    }
    return false;
}

int cellAtrac_fs_snapshot(CellAtracFsRead out[CELL_ATRAC_FS_RING]) {
    Ring& r = ring();
    std::lock_guard<std::mutex> hold(r.lock);
    for (uint32_t k = 1; k <= r.used; k++)
        out[k - 1] = r.entry[(r.next + CELL_ATRAC_FS_RING - k) % CELL_ATRAC_FS_RING];
    return static_cast<int>(r.used);
}

void cellAtrac_fs_clear() {
    Ring& r = ring();
    std::lock_guard<std::mutex> hold(r.lock);
    r.next = r.used = 0;
}
