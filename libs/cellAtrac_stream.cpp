// cellAtrac's streaming: where the game writes next, its adds reconciled with the answers given
// (which a rollback may have rewound), and the file's archive found from the game's own reads so
// the private copy fills from there.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "host/fs.h"
#include "libs/cellAtrac_fs.h"
#include "libs/cellAtrac_slot.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// The archive search wants at least 64 fed bytes, since a shorter run could match by chance, and
// compares no more than the first 256.
constexpr uint32_t kProbeMin = 64, kProbeMax = 256;
// Tested with `>`, so the archive search gives up for a handle after its fourth failed opening.
constexpr int32_t kMostFailedMatches = 3;
// kWrapFactor is how many ring sizes the writer must lag the reader before the gap counts as a
// loop wrap. kLookAhead is how many ring sizes past the expected position mismatched bytes are
// searched for.
constexpr uint32_t kWrapFactor = 16, kLookAhead = 4;
constexpr int kFollowedSaid = 5, kDroppedSaid = 8, kElsewhereSaid = 5, kShortReadsSaid = 2;

EnvSwitch g_stream_trace{"ATRAC_TRACE", ENV_SET};
// Shared by all handles, unlike the other message counters, which live in the slot.
std::atomic<int> g_short_reads;

// File position of the next frame to decode; everything before it is used up. With data_offset
// 100, next_frame 3 and block_align 200 it is 700. The cast comes before the multiplication so
// that the product is formed in 64 bits.
uint64_t need_of(const AtracHandleSlot& s) {
    return s.header.data_offset + uint64_t(s.next_frame) * s.header.block_align;
}

// File position where feeding resumes after the end of a looping file: one frame before the frame
// that holds loop_start, or the first frame if there is none before it. A loop_start five frames
// in gives f = 4.
uint64_t loop_restart(const AtracHandleSlot& s) {
    int64_t f = std::max<int64_t>(s.header.loop_start / int32_t(ATRAC3P_FRAME_SAMPLES) - 1, 0);
    return s.header.data_offset + uint64_t(f) * s.header.block_align;
}

const char* rollback_suffix(const AtracHandleSlot& s) {
    return s.rolled_back ? " after a rollback" : "";
}

// Where the game is to write and how much, as GetStreamDataInfo answers.
struct Place {
    // Counted from the start of the ring, not a guest address.
    uint32_t offset;
    // The most that one add may bring; it never runs past the end of the ring or of the file.
    uint32_t bytes;
};

// Takes no lock; both callers hold the table's lock. In the ring case the answer is the smallest
// of the free room, the run up to the ring's end and what is left of the file. With a ring of
// 1000, a write offset of 900 and a fill of 300, the room is 700 but only 100 bytes are asked for,
// and the rest follows from offset 0.
Place expected_place(const AtracHandleSlot& s) {
    // Here the buffer is filled straight through, so the offset in it equals the file position and
    // nothing wraps.
    if (s.half_way)
        return {s.stream_position,
                static_cast<uint32_t>(s.total_bytes - std::min<uint64_t>(s.stream_position, s.total_bytes))};
    if (s.stream_position >= s.total_bytes) return {s.write_offset, 0};
    uint64_t fill = atrac_stream_fill(s);
    // The fill can exceed the ring size, so the subtraction stops at 0 instead of wrapping round.
    uint64_t room = s.ring_size > fill ? s.ring_size - fill : 0;
    uint64_t to_end = s.ring_size > s.write_offset ? s.ring_size - s.write_offset : 0;
    uint64_t left = s.total_bytes - s.stream_position;
    return {s.write_offset, static_cast<uint32_t>(std::min({room, to_end, left}))};
}

// Confirms a match against the host file itself, because the guest buffer it was found in may have
// changed since the read. On success the slot owns the open file until atrac_close_archive;
// otherwise it is closed here. The slot must not hold an archive already, which the search's first
// test ensures.
bool open_archive_at(AtracHandleSlot& s, const char* path, uint64_t at, const uint8_t* probe,
                     uint32_t length) {
    std::FILE* f = host_fs_open(path, "rb");
    if (!f) return false;
    std::vector<uint8_t> got(length);
    if (host_fs_seek(f, static_cast<int64_t>(at), SEEK_SET) &&
        std::fread(got.data(), 1, length, f) == length && !std::memcmp(got.data(), probe, length)) {
        s.archive = f;
        return true;
    }
    std::fclose(f);
    return false;
}

} // namespace

// Bytes fed but not yet decoded. Normally that is the writer's position less the reader's. A
// writer behind the reader means either that the feed ran dry, giving 0, or that it has already
// gone back to the loop's start while the reader is still near the end. Then the fill is the tail
// plus what was fed since the restart: with total 100000, need 99000, restart 2000, position 3000
// and a ring of 4000, it is 1000 + 1000 = 2000.
uint32_t atrac_stream_fill(const AtracHandleSlot& s) {
    uint64_t need = need_of(s), pos = s.stream_position;
    if (pos >= need) return static_cast<uint32_t>(std::min<uint64_t>(pos - need, 0xFFFFFFFFu));
    if (need - pos > uint64_t(kWrapFactor) * s.ring_size) {
        // A large gap is a wrap only if the file loops, the reader is still inside it and the
        // writer is at or past the restart point. These tests also keep both subtractions below
        // from going negative.
        if (s.header.loop_start < 0 || s.total_bytes < need || pos < loop_restart(s)) return 0;
        uint64_t fill = (s.total_bytes - need) + (pos - loop_restart(s));
        return static_cast<uint32_t>(std::min<uint64_t>(fill, 0xFFFFFFFFu));
    }
    return 0;
}

// Clearing the pointer makes a second call harmless and lets atrac_archive_search run again for
// this slot.
void atrac_close_archive(AtracHandleSlot& s) {
    if (s.archive) std::fclose(s.archive);
    s.archive = nullptr;
}

// Looks for the fed bytes in the guest buffers of recorded file reads. A hit gives their offset e
// in that file, and e - p is where the stream begins in it. For a read at 0x10000 with the bytes
// 0x800 in and p = 0x400, e is 0x10800 and the base 0x10400. One hit only notes a candidate; a
// later search must reach the same base and path before the file is opened.
void atrac_archive_search(AtracHandleSlot& s, const uint8_t* bytes, uint32_t length, uint64_t p) {
    if (s.archive || s.failed_matches > kMostFailedMatches || length < kProbeMin || s.ring_size == 0) return;
    const uint32_t probe = std::min(length, kProbeMax);
    CellAtracFsRead reads[CELL_ATRAC_FS_RING];
    const int count = cellAtrac_fs_snapshot(reads);
    for (int k = 0; k < count; k++) {
        const CellAtracFsRead& r = reads[k];
        if (r.count < probe) continue;
        // The record's bytes are read where the game put them, and only inside guest memory.
        uint64_t span =
            std::min<uint64_t>(r.count, vm_guest_top() > r.buffer ? vm_guest_top() - r.buffer : 0);
        if (!r.buffer || span < probe) continue;
        const uint8_t* at = vm_base + r.buffer;
        // The bound keeps the whole probe inside the span, and the first-byte test skips most
        // memcmp calls.
        for (uint64_t j = 0; j + probe <= span; j++) {
            if (at[j] != bytes[0] || std::memcmp(at + j, bytes, probe) != 0) continue;
            uint64_t e = uint64_t(r.position) + j;
            // The stream would begin before the start of the file, and the subtraction below would
            // wrap, so this hit cannot be right.
            if (e < p) continue;
            uint64_t base = e - p;
            if (s.candidate_set && s.candidate_base == base && !std::strcmp(s.candidate_path, r.path)) {
                if (open_archive_at(s, r.path, e, bytes, probe)) {
                    s.archive_base = base;
                    std::fprintf(
                        stderr,
                        "[cellAtrac] handle=0x%08X: the stream is %s at offset 0x%llX: read from there "
                        "from now on\n",
                        s.handle, r.path, static_cast<unsigned long long>(base));
                } else {
                    s.failed_matches++;
                }
                // Dropped whether the opening worked or not; after a failure two fresh agreeing
                // hits are needed.
                s.candidate_set = 0;
            } else {
                // A hit that disagrees with the noted candidate replaces it, so agreement must
                // come from consecutive hits.
                s.candidate_base = base;
                std::snprintf(s.candidate_path, sizeof s.candidate_path, "%s", r.path);
                s.candidate_set = 1;
            }
            return;
        }
    }
}

// Extends the private copy up to target. The copy is a gapless run from 0 to on_hand, so reading
// resumes at on_hand whatever position was asked for. Clamping target to total_bytes keeps the
// read within the stream, and a target already on hand costs nothing.
void atrac_archive_read(AtracHandleSlot& s, uint64_t target) {
    if (!s.archive || !s.copy) return;
    target = std::min(target, s.total_bytes);
    if (s.on_hand >= target) return;
    if (!host_fs_seek(s.archive, static_cast<int64_t>(s.archive_base + s.on_hand), SEEK_SET)) return;
    size_t want = static_cast<size_t>(target - s.on_hand);
    size_t got = std::fread(s.copy + s.on_hand, 1, want, s.archive);
    // Counts what really arrived, so after a short read the next call resumes at the right byte.
    s.on_hand += static_cast<uint32_t>(got);
    if (got < want && report_turn(g_short_reads, kShortReadsSaid))
        std::fprintf(stderr, "[cellAtrac] handle=0x%08X: short read of the stream's archive at 0x%llX\n",
                     s.handle, static_cast<unsigned long long>(s.archive_base + s.on_hand));
}

// Tells the game where to write next and remembers the answer for atrac_add_stream_data. A handle
// outside copy mode has nothing left to feed and gets 0 bytes with the position at the end of the
// file.
uint32_t atrac_get_stream_data_info(uint32_t handle, uint32_t write_out, uint32_t bytes_out,
                                    uint32_t position_out) {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    AtracHandleSlot* s = atrac_find(handle);
    if (!s) return ATRAC_E_NO_HANDLE;
    // The game is about to get a fresh answer, so later messages should no longer mention the
    // rollback.
    s->rolled_back = 0;
    uint32_t write, bytes, position, offset = 0;
    if (atrac_copy_mode(*s)) {
        Place pl = expected_place(*s);
        offset = pl.offset;
        bytes = pl.bytes;
        position = s->stream_position;
        write = s->ring_address + offset;
    } else {
        position = static_cast<uint32_t>(s->total_bytes);
        write = s->buffer;
        bytes = 0;
    }
    atrac_out(write_out, write);
    atrac_out(bytes_out, bytes);
    atrac_out(position_out, position);
    if (atrac_copy_mode(*s)) {
        // The add reads this guest word back to learn which answer the game acted on.
        s->answer_address = write_out;
        s->position_answer_address = position_out;
        // Only the last ATRAC_ANSWERS are kept, the oldest being overwritten. The file position is
        // stored with the offset because one ring offset recurs on every lap.
        s->answers[s->answer_count % ATRAC_ANSWERS] = {offset, position};
        s->answer_count++;
    }
    if (g_stream_trace.on())
        std::fprintf(
            stderr,
            "[cellAtrac] GetStreamDataInfo handle=0x%08X -> write +0x%X, %u bytes, file @0x%X (fill %u; "
            "answer kept at 0x%08X)\n",
            handle, offset, bytes, position, atrac_copy_mode(*s) ? atrac_stream_fill(*s) : 0, write_out);
    return ATRAC_OK;
}

namespace {

uint32_t count_differing(const uint8_t* a, const uint8_t* b, uint64_t n) {
    uint32_t d = 0;
    for (uint64_t i = 0; i < n; i++)
        d += a[i] != b[i];
    return d;
}

// The copy searched for the fed bytes near p: lower positions first at each distance.
bool search_elsewhere(const AtracHandleSlot& s, const uint8_t* src, uint64_t p, uint64_t n, uint64_t* found) {
    // Starts are tried from one ring size below p, or the file's start, up to four ring sizes
    // above it. The caller must have p + n within both the file and on_hand, or the subtraction
    // and the lower compares would leave the copy.
    const uint64_t end = p + n;
    const uint64_t ahead = std::min<uint64_t>(p + uint64_t(kLookAhead) * s.ring_size, s.total_bytes - n);
    const uint32_t head = static_cast<uint32_t>(std::min<uint64_t>(n, kProbeMax));
    // Cheapest test first: one byte, then up to 256, then the whole run.
    auto match = [&](uint64_t q) {
        const uint8_t* c = s.copy + q;
        return c[0] == src[0] && !std::memcmp(c, src, head) && !std::memcmp(c, src, n);
    };
    const uint64_t lower = std::min<uint64_t>(p, s.ring_size);
    // Begins at distance 1 because the caller has already compared p itself, and ends when both
    // directions are used up. Upward starts also need their whole run on hand.
    for (uint64_t d = 1;; d++) {
        bool lo = d <= lower, hi = p + d <= ahead && end + d <= s.on_hand;
        if (!lo && !hi) return false;
        if (lo && match(p - d)) return *found = p - d, true;
        if (hi && match(p + d)) return *found = p + d, true;
    }
}

} // namespace

// Settles where the bytes lie, as an offset in the ring and a position p in the file, then checks
// the size against that place, takes or verifies the bytes, and last moves the stream on. Refused
// and dropped adds return before the stream's position or copy is touched.
uint32_t atrac_add_stream_data(uint32_t handle, uint32_t bytes) {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    AtracHandleSlot* s = atrac_find(handle);
    if (!s) return ATRAC_E_NO_HANDLE;
    if (!atrac_copy_mode(*s)) return ATRAC_E_ALL_ON_MEMORY;
    Place pl = expected_place(*s);
    uint32_t offset = pl.offset;
    uint64_t writable = pl.bytes;
    uint64_t p = s->stream_position;
    const bool trace = g_stream_trace.on();
    if (s->answer_address && atrac_guest_range(s->answer_address, 4)) {
        // The game's own word, which a rollback may have rewound to an earlier answer.
        uint32_t title_offset = vm_read32(s->answer_address) - s->ring_address;
        if (title_offset != offset) {
            const uint32_t kept = std::min<uint32_t>(s->answer_count, ATRAC_ANSWERS);
            const AtracAnswer* hit = nullptr;
            // Newest first, so when several laps gave the same offset the latest file position
            // wins.
            for (uint32_t k = 1; k <= kept && !hit; k++) {
                const AtracAnswer& a = s->answers[(s->answer_count - k) % ATRAC_ANSWERS];
                if (a.write_offset == title_offset) hit = &a;
            }
            // The drop still returns OK, and since the position has not moved, the next
            // GetStreamDataInfo offers the expected place again.
            if (!hit) {
                s->adds_dropped++;
                if (s->adds_dropped <= uint32_t(kDroppedSaid))
                    std::fprintf(
                        stderr,
                        "[cellAtrac] AddStreamData handle=0x%08X: %u bytes at +0x%X, not a place this stream "
                        "was given (expected +0x%X)%s: dropped, the title asks again\n",
                        handle, bytes, title_offset, offset, rollback_suffix(*s));
                return ATRAC_OK;
            }
            s->adds_followed++;
            if (s->adds_followed < uint32_t(kFollowedSaid) || trace)
                std::fprintf(
                    stderr,
                    "[cellAtrac] AddStreamData handle=0x%08X: the title wrote at +0x%X (an answer for file "
                    "@0x%X), expected +0x%X (@0x%X)%s: following the title\n",
                    handle, title_offset, hit->position, offset, s->stream_position, rollback_suffix(*s));
            offset = title_offset;
            p = hit->position;
            // The limit worked out for the expected place does not fit the older one, so it is
            // taken again from the ring's end and the file's end. The current fill plays no part
            // in it.
            uint64_t left = s->total_bytes > p ? s->total_bytes - p : 0;
            uint64_t to_end = s->ring_size > offset ? s->ring_size - offset : 0;
            writable = s->half_way ? left : std::min(to_end, left);
        }
    }
    if (bytes > writable) {
        std::fprintf(stderr, "[cellAtrac] AddStreamData handle=0x%08X: %u bytes, only %u writable\n", handle,
                     bytes, static_cast<uint32_t>(writable));
        return ATRAC_E_ADD_TOO_BIG;
    }
    // Where the bytes really lie in the file; it differs from p only when they are found
    // elsewhere.
    uint64_t write_position = p;
    if (bytes) {
        // The fed bytes lie in the game's ring; a rewritten answer must not point them outside it.
        if (uint64_t(offset) + bytes > s->ring_size ||
            !atrac_guest_range(uint64_t(s->ring_address) + offset, bytes))
            return ATRAC_E_PARAM;
        const uint8_t* src = vm_base + s->ring_address + offset;
        const uint64_t end = std::min<uint64_t>(p + bytes, s->total_bytes);
        const uint64_t n = end > p ? end - p : 0;
        // Comes before the branch so that an archive found by this very add is already used for
        // it.
        if (!s->archive) atrac_archive_search(*s, src, bytes, p);
        if (s->archive) {
            // With an archive the copy is filled from the file, and the game's bytes serve only to
            // check the position.
            atrac_archive_read(*s, end);
            if (n > 0 && s->on_hand >= end && std::memcmp(src, s->copy + p, n) != 0) {
                // search_elsewhere looks only at bytes on hand, so the copy is first extended to
                // the end of the furthest run it may try. With p = 1000, n = 200 and a ring of 400
                // that is 2800, or the end of the file if sooner.
                atrac_archive_read(
                    *s, std::min<uint64_t>(p + uint64_t(kLookAhead) * s->ring_size, s->total_bytes - n) + n);
                uint64_t q;
                if (n >= kProbeMin && search_elsewhere(*s, src, p, n, &q)) {
                    s->found_elsewhere++;
                    if (s->found_elsewhere < uint32_t(kElsewhereSaid) || trace)
                        std::fprintf(
                            stderr,
                            "[cellAtrac] AddStreamData handle=0x%08X: the %u bytes the title fed for file "
                            "@0x%llX are the file's @0x%llX%s: the position follows its reader there\n",
                            handle, static_cast<uint32_t>(n), static_cast<unsigned long long>(p),
                            static_cast<unsigned long long>(q), s->rolled_back ? " (after a rollback)" : "");
                    s->bytes_streamed += bytes;
                    // The next answer continues after the place the bytes came from, not after the
                    // one expected.
                    s->stream_position = static_cast<uint32_t>(q + bytes);
                    write_position = q;
                } else {
                    // stream_position is left alone here, so the next answer names the same file
                    // position. All n bytes count as differing.
                    bool first = s->reread_differing == 0;
                    s->reread_differing += static_cast<uint32_t>(n);
                    if (first || trace)
                        std::fprintf(
                            stderr,
                            "[cellAtrac] AddStreamData handle=0x%08X: the %u bytes the title fed for file "
                            "@0x%llX are not the file's near there%s: no progress (the stream is read from "
                            "its archive)\n",
                            handle, static_cast<uint32_t>(n), static_cast<unsigned long long>(p),
                            s->rolled_back ? " (after a rollback)" : "");
                    s->bytes_streamed += bytes;
                }
            } else {
                s->bytes_streamed += bytes;
                s->stream_position = static_cast<uint32_t>(p + bytes);
            }
        } else {
            // Copying these bytes would leave a hole between on_hand and p, and the copy must stay
            // gapless.
            if (end > s->on_hand && s->on_hand < p) {
                std::fprintf(stderr,
                             "[cellAtrac] AddStreamData handle=0x%08X: %u bytes at file @0x%llX beyond the "
                             "%u on hand: "
                             "ignored\n",
                             handle, bytes, static_cast<unsigned long long>(p), s->on_hand);
            } else if (end > s->on_hand) {
                // Bytes already on hand are compared, never overwritten. With on_hand 1000, p 800
                // and 500 bytes, the first 200 are compared and the other 300 appended, making
                // on_hand 1300.
                uint64_t overlap = s->on_hand - p;
                s->reread_differing += count_differing(src, s->copy + p, overlap);
                std::memcpy(s->copy + s->on_hand, src + overlap, static_cast<size_t>(end - s->on_hand));
                s->on_hand = static_cast<uint32_t>(end);
            } else {
                s->reread_differing += count_differing(src, s->copy + p, n);
            }
            s->bytes_streamed += bytes;
            s->stream_position = static_cast<uint32_t>(p + bytes);
        }
        if (!s->half_way) {
            uint64_t next = uint64_t(offset) + bytes;
            // A tail shorter than one block is skipped and writing restarts at 0. With a ring of
            // 1000 and blocks of 300, next = 800 wraps, while next = 700 stays. The range check
            // above guarantees next <= ring_size, so the subtraction cannot wrap.
            s->write_offset = s->ring_size - next < s->header.block_align ? 0 : static_cast<uint32_t>(next);
            // This rewind is what atrac_stream_fill later recognises as a wrap.
            if (s->stream_position >= s->total_bytes && s->header.loop_start >= 0)
                s->stream_position = static_cast<uint32_t>(loop_restart(*s));
        }
    }
    // An archive can complete the copy before the game has fed the end, so both are required.
    // write_position is used because stream_position may just have gone back for the loop. The
    // counter comes last, so it moves only when the rest holds.
    if (s->on_hand >= s->total_bytes && write_position + bytes >= s->total_bytes &&
        s->whole_file_reports++ == 0)
        std::fprintf(stderr, "[cellAtrac] handle=0x%08X: whole file streamed in (%llu bytes)%s\n", handle,
                     static_cast<unsigned long long>(s->total_bytes),
                     s->header.loop_start >= 0 ? ", looping from here on" : "");
    if (trace)
        std::fprintf(
            stderr, "[cellAtrac] AddStreamData handle=0x%08X %u bytes at +0x%X (file @0x%llX) have %u/%llu\n",
            handle, bytes, offset, static_cast<unsigned long long>(write_position), s->on_hand,
            static_cast<unsigned long long>(s->total_bytes));
    return ATRAC_OK;
}

// The whole free room, not cut at the ring's end: with a ring of 1000, a fill of 300 and a write
// offset of 900 it says 700, while GetStreamDataInfo offers 100. Outside copy mode it is 0.
uint32_t atrac_get_vacant_size(uint32_t handle, uint32_t out) {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    AtracHandleSlot* s = atrac_find(handle);
    if (!s) return ATRAC_E_NO_HANDLE;
    uint64_t v = 0;
    if (atrac_copy_mode(*s)) {
        if (s->half_way)
            v = s->total_bytes > s->stream_position ? s->total_bytes - s->stream_position : 0;
        else {
            uint32_t fill = atrac_stream_fill(*s);
            v = s->ring_size > fill ? s->ring_size - fill : 0;
        }
    }
    atrac_out(out, static_cast<uint32_t>(v));
    return ATRAC_OK;
}

// Only marks the streams; the positions and answers held here stay as they are, and the next add
// reconciles them with the game's rewound word.
void cellAtrac_rb_rolled_back() {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    for (AtracHandleSlot& s : atrac_table().slot)
        if (s.handle && s.copy) s.rolled_back = 1;
}

// Both arrays need room for `capacity` entries. Rings beyond that are left out, and the return
// value is the number written.
int32_t cellAtrac_rb_live_rings(uint32_t* addresses, uint32_t* sizes, int32_t capacity) {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    int32_t n = 0;
    for (AtracHandleSlot& s : atrac_table().slot) {
        if (n >= capacity) break;
        if (!s.handle || !s.copy || !s.ring_address) continue;
        addresses[n] = s.ring_address;
        sizes[n] = s.ring_size;
        n++;
    }
    return n;
}
