/*
 * Keeps a shadow copy of the guest's state regions and a ring of page images from before each
 * change, so the game's memory can be put back to an earlier frame. A commit asks the write watch
 * which pages changed, moves their old shadow image and hash into the undo ring, then copies the
 * live page into the shadow and adjusts the state hash. A restore writes back the oldest recorded
 * image of every page changed after the target frame and rewinds the ring. Frame number 0 means no
 * frame: such a commit refreshes the shadow without recording undo. The rb_state functions at the
 * end run the same operations on rb_store, which must be initialised first.
 */
#include "rollback/state_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/vm.h"
#include "rollback/page_hash.h"
#include "rollback/sync_state.h"
#include "rsx/gcm_pump.h"
#include "spu/job_output.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/platform/game_build.h"
#include "src/platform/rb_log.h"

RbStore rb_store;

namespace {

std::atomic<uint64_t> g_hold_failures{0};
constexpr uint32_t kFightOverLines = 8;
// A page is treated as job-filled once all 64 bits of its bitmap word are set; a partly filled
// page stays in the state.
constexpr uint64_t kJobPageFull = ~0ull;
constexpr uint32_t kDumpBlockShift = 16; // restore dumps group pages by 64 KB block

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

uint8_t* guest(const RbStore& s) {
    return s.mem ? s.mem : vm_base;
}

// Guest words are big-endian: the bytes 00 00 00 11 give 17, the fight phase number.
uint32_t be32_at(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Takes the GCM hold for one copy and gives it back on every exit path once it was obtained.
struct Hold {
    // Stays 0 when the hold was not obtained; the copy then goes ahead without it, and the
    // destructor gives nothing back.
    int held = 0;
    Hold() { rb_gcm_hold(&held); }
    ~Hold() {
        if (held) cellGcm_pump_hold(0, 0);
    }
};

// The nothrow form returns null on failure, which take_block reports. Memory from here must go
// back through default_free, because aligned new needs the matching aligned delete.
void* default_alloc(size_t bytes) {
    return ::operator new (bytes, std::align_val_t{RB_PAGE}, std::nothrow);
}
void default_free(void* p) {
    ::operator delete (p, std::align_val_t{RB_PAGE});
}

// Null for a page outside the state regions, which copy_range_to_shadow uses to skip it.
uint8_t* shadow_of(const RbStore& s, uint32_t page) {
    uint32_t off = 0;
    return rb_shadow_offset(page, &off) ? s.shadow + off : nullptr;
}

uint64_t job_word(const RbStore& s, uint32_t i) {
    return reinterpret_cast<const std::atomic<uint64_t>*>(s.job_bitmap)[i].load(std::memory_order_relaxed);
}

bool is_job_page(const RbStore& s, uint32_t a) {
    // Job pages count as left out just while jobs_out is set. The test against job_base also keeps
    // the unsigned subtraction below from wrapping.
    if (!s.jobs_out || !s.job_bitmap || a < s.job_base) return false;
    uint32_t i = (a - s.job_base) >> RB_PAGE_SHIFT;
    return i < s.job_page_count && job_word(s, i) == kJobPageFull;
}

bool in_render_ranges(uint32_t a) {
    return rb_range_holds(RB_DRAW_LISTS, a) || rb_range_holds(RB_RENDER_SCRATCH, a);
}

bool dynamic_out(const RbStore& s, uint32_t a) {
    return is_job_page(s, a) || (s.jobs_out && s.render_drop && in_render_ranges(a));
}

void copy_range_to_shadow(const RbStore& s, const RbRange& r) {
    for (uint32_t p = r.address; p - r.address < r.length; p += RB_PAGE)
        if (uint8_t* sh = shadow_of(s, p)) std::memcpy(sh, guest(s) + p, RB_PAGE);
}

// The job pages become state again: the shadow takes their live bytes; the hashes stay.
void hand_job_pages_back(RbStore& s) {
    // If the pages were never left out, commits kept their shadow up to date and only the bitmap
    // needs clearing.
    if (!s.jobs_out) {
        if (s.job_bitmap) spu_job_pages_clear();
        return;
    }
    Hold hold;
    // Commits skipped these pages while they were out, so their shadow is old. Without this copy,
    // the next undo record of such a page would save that old image.
    for (uint32_t i = 0; s.job_bitmap && i < s.job_page_count; i++)
        if (job_word(s, i) == kJobPageFull) copy_range_to_shadow(s, {s.job_base + i * RB_PAGE, RB_PAGE});
    if (s.render_drop) {
        copy_range_to_shadow(s, RB_DRAW_LISTS);
        copy_range_to_shadow(s, RB_RENDER_SCRATCH);
    }
    // Cleared last, because the loop above reads the bitmap to find the pages.
    if (s.job_bitmap) spu_job_pages_clear();
}

// Decides whether job-filled pages are state. They go out when the phase is 17 and decided is 0,
// and come back when either changes. If decided ended it, the latch keeps them in even when a
// rollback returns decided to 0; a barrier, a reset or a history restart lifts it.
void fight_phase(RbStore& s) {
    if (!s.job_bitmap && !s.render_drop) return;
    uint32_t phase = be32_at(guest(s) + rb_tiers.phase_addr);
    uint8_t decided = guest(s)[rb_tiers.decided_addr];
    if (phase == RB_PHASE_FIGHT && decided == 0) {
        if (!s.jobs_out && !s.fight_decided_latch) {
            if (s.job_bitmap) spu_job_pages_clear();
            s.jobs_out = true;
        }
        return;
    }
    if (!s.jobs_out) return;
    // Counted before the hand-back, which clears the bitmap the count reads.
    uint32_t n = rb_store_job_pages(s);
    hand_job_pages_back(s);
    s.jobs_out = false;
    if (decided) s.fight_decided_latch = true;
    if (s.fight_over_lines++ < kFightOverLines)
        rb_log("state: the fight is over (phase %u, decided %u): the %u job-filled pages are state again "
               "until the "
               "next barrier",
               phase, decided, n);
}

void empty_ring(RbStore& s) {
    for (RbFrameEntry& e : s.frame_ring)
        e = {};
}

// Frees the oldest frames whose slots the next record would take.
void reclaim(RbStore& s) {
    while (s.oldest_frame != 0 && s.oldest_frame < s.newest_frame) {
        RbFrameEntry& r = s.frame_ring[(s.oldest_frame - 1) & (RB_FRAME_RING - 1)];
        if (r.frame != s.oldest_frame) {
            // The entry was cleared or now belongs to another frame, so there is nothing to free.
            s.oldest_frame++;
        } else if ((s.undo_head + RB_UNDO_SLOTS - r.first) % RB_UNDO_SLOTS < r.count) {
            r = {};
            s.oldest_frame++;
        } else {
            break;
        }
    }
}

void count_render_stat(RbStore& s, uint32_t p) {
    if (rb_range_holds(RB_GCM_FIFO, p)) s.stats.fifo_dirty++;
    if (rb_range_holds(RB_DRAW_LISTS, p)) s.stats.draw_dirty++;
    if (rb_range_holds(RB_RENDER_SCRATCH, p)) s.stats.scratch_dirty++;
}

// The state hash is the sum of page hash times rb_mix of the page number, modulo 2^64. Replacing
// one term therefore needs no other page: going from hash 5 to 8 adds 3 * rb_mix. The callback
// gets that same delta.
void update_hash(RbStore& s, uint32_t p, uint64_t h, RbPageCallback cb) {
    uint64_t& entry = s.page_hash[p >> RB_PAGE_SHIFT];
    uint64_t delta = (h - entry) * rb_mix(p >> RB_PAGE_SHIFT);
    s.state_hash += delta;
    entry = h;
    if (cb) cb(p, h, delta);
}

bool reset_watch(const RbStore& s) {
    bool ok = true;
    for (const RbRegion& r : RB_STATE_REGIONS)
        ok = host_vm_watch_reset(guest(s) + r.address, r.length) && ok;
    return ok;
}

// Readies the listed pages for the restore's writes in runs of neighbours, so page protection
// takes no fault per page.
void open_for_restore(const RbStore& s) {
    size_t i = 0, n = s.restore_list.size();
    while (i < n) {
        uint32_t first = s.undo_records[s.restore_list[i]].page, next = first + RB_PAGE;
        size_t j = i + 1;
        // Only pages next to each other in list order are joined. Pages 0x10000000, 0x10001000 and
        // 0x10005000 give one call for 0x2000 bytes and one for 0x1000.
        for (; j < n && s.undo_records[s.restore_list[j]].page == next; j++)
            next += RB_PAGE;
        host_vm_watch_open(guest(s) + first, next - first);
        i = j;
    }
}

void dump_restore(RbStore& s, uint32_t target) {
    if (s.restore_dump_left == 0) return;
    s.restore_dump_left--;
    std::vector<uint32_t> pages;
    for (uint32_t slot : s.restore_list)
        pages.push_back(s.undo_records[slot].page);
    std::sort(pages.begin(), pages.end());
    std::string runs;
    char item[32];
    for (size_t i = 0; i < pages.size();) {
        uint32_t block = pages[i] >> kDumpBlockShift;
        size_t j = i + 1;
        // A run ends at a gap or at a block border. Pages 0x1000E000, 0x1000F000 and 0x10010000
        // print as 10000000:2 and 10010000:1; a block with a gap inside is listed more than once.
        while (j < pages.size() && pages[j] >> kDumpBlockShift == block && pages[j] == pages[j - 1] + RB_PAGE)
            j++;
        std::snprintf(item, sizeof item, " %08X:%u", block << kDumpBlockShift, static_cast<unsigned>(j - i));
        runs += item;
        i = j;
    }
    rb_log_line("D restore to %u: %llu pages by 64 KB block:%s", target,
                static_cast<unsigned long long>(pages.size()), runs.c_str());
}

// Blocks taken without zeroing must be written before they are read: the shadow is filled by
// rb_store_rebuild_shadow, and an undo page is written when its record is made.
template <typename T> T* take_block(RbStore& s, size_t count, const char* what, bool zero) {
    size_t bytes = count * sizeof(T);
    void* p = s.alloc(bytes);
    if (!p) {
        rb_log(
            "state: cannot allocate the %s (%llu bytes): the rollback state store stays off, rollback is not "
            "offered",
            what, static_cast<unsigned long long>(bytes));
        return nullptr;
    }
    if (zero) std::memset(p, 0, bytes);
    return static_cast<T*>(p);
}

void give_blocks_back(RbStore& s) {
    if (s.shadow) s.release(s.shadow);
    if (s.page_hash) s.release(s.page_hash);
    if (s.undo_records) s.release(s.undo_records);
    if (s.undo_pages) s.release(s.undo_pages);
    // The null pointers make a second call release nothing.
    s.shadow = s.undo_pages = nullptr;
    s.page_hash = nullptr;
    s.undo_records = nullptr;
}

} // namespace

uint64_t rb_gcm_hold_failures() {
    return g_hold_failures.load(std::memory_order_relaxed);
}

// Every failure is counted, but only the first RB_GCM_FAIL_LINES are logged, so a handler that
// stays stuck does not flood the log.
void rb_gcm_hold(int* held) {
    *held = static_cast<int>(cellGcm_pump_hold(1, RB_GCM_HOLD_MS));
    if (*held) return;
    if (g_hold_failures.fetch_add(1, std::memory_order_relaxed) < RB_GCM_FAIL_LINES)
        rb_log("state: a GCM handler did not return within 100 ms -- copying without holding it");
}

// Reads hexadecimal address:length pairs separated by commas. Parsing stops at the first malformed
// pair; the pairs before it stay in the list.
void rb_parse_exclude(const char* text, std::vector<RbRange>* out) {
    const char* p = text;
    while (p && *p) {
        char* end = nullptr;
        unsigned long address = std::strtoul(p, &end, 16);
        if (end == p || *end != ':') return;
        p = end + 1;
        unsigned long length = std::strtoul(p, &end, 16);
        if (end == p) return;
        p = end;
        // Rounded outwards to whole pages, because commits look up a page by its first byte: a
        // range starting inside a page would miss it. 10020010:20 becomes 0x10020000 with length
        // 0x1000. The 64-bit sum cannot wrap at the top of guest memory.
        uint64_t start = address & ~uint64_t{RB_PAGE - 1};
        uint64_t stop = (uint64_t{address} + length + RB_PAGE - 1) & ~uint64_t{RB_PAGE - 1};
        RbRange r = {static_cast<uint32_t>(start), static_cast<uint32_t>(stop - start)};
        // The setting can be parsed again by rb_state_exclude_configured, so an identical range is
        // not added twice. Overlapping ranges that differ are both kept.
        bool known = std::any_of(out->begin(), out->end(), [&](const RbRange& x) {
            return x.address == r.address && x.length == r.length;
        });
        if (!known) {
            out->push_back(r);
            std::fprintf(stderr, "[rb] state: QV_RB_EXCLUDE %08lX+%lX left out of the rollback state\n",
                         address, length);
        }
        while (*p == ',')
            p++;
    }
}

RbStoreOptions rb_store_options_from_env() {
    RbStoreOptions o;
    const char* jobs = env_get("QV_RB_JOB_PAGES");
    const char* render = env_get("QV_RB_RENDER_STATE");
    o.use_job_bitmap = !(jobs && std::strcmp(jobs, "keep") == 0);
    o.render_drop = render && std::strcmp(render, "drop") == 0;
    o.exclude = env_get("QV_RB_EXCLUDE");
    // A negative value is raised to 0 before the cast, which would otherwise turn it into a huge
    // count.
    o.restore_dump = static_cast<uint32_t>(std::max(0, env_int("QV_RB_RESTORE_DUMP", 0)));
    return o;
}

// Returns true at once if the store is already initialised, ignoring the new options. On an
// allocation failure it returns false and initialised stays false, which makes commits and
// restores do nothing.
bool rb_store_init(RbStore& s, const RbStoreOptions& o) {
    if (s.initialised) return true;
    s.mem = o.memory ? o.memory : vm_base;
    s.alloc = o.alloc ? o.alloc : default_alloc;
    s.release = o.release ? o.release : default_free;
    if (o.exclude) rb_parse_exclude(o.exclude, &s.exclude_extra);
    s.render_drop = o.render_drop;
    s.restore_dump_left = o.restore_dump;
    s.job_bitmap = nullptr;
    if (o.use_job_bitmap) {
        s.job_bitmap = spu_job_pages_bitmap(&s.job_base, &s.job_page_count);
        spu_job_pages_clear();
        spu_job_pages_enable(1);
    }
    bool jobs = s.job_bitmap != nullptr;
    rb_log("state: while a match is fought, render output is left out of the rollback state: %s%s%s "
           "(QV_RB_JOB_PAGES=keep keeps them in; QV_RB_RENDER_STATE=drop also drops the draw lists: unsafe, "
           "tests only)",
           jobs ? "the pages the SPURS jobs fill (vertex skinning)" : "", jobs && s.render_drop ? ", " : "",
           s.render_drop ? "the draw lists and the render scratch" : "");
    // One 8-byte entry for each page of the 4 GB space, 8 MB in total, so a page number indexes it
    // directly. Each later block is requested only if the one before succeeded, so testing the
    // last pointer covers all four.
    s.page_hash = take_block<uint64_t>(s, RB_GUEST_PAGES, "page hashes", true);
    if (s.page_hash) s.shadow = take_block<uint8_t>(s, RB_SHADOW_BYTES, "shadow", false);
    if (s.shadow) s.undo_pages = take_block<uint8_t>(s, size_t{RB_UNDO_SLOTS} * RB_PAGE, "undo ring", false);
    if (s.undo_pages) s.undo_records = take_block<RbUndoRecord>(s, RB_UNDO_SLOTS, "undo records", true);
    if (!s.undo_records) {
        give_blocks_back(s);
        return false;
    }
    s.watch_buffer.assign(RB_WATCH_BUFFER, nullptr);
    Hold hold;
    auto t0 = Clock::now();
    rb_store_rebuild_shadow(s);
    rb_store_rehash(s);
    double ms = ms_since(t0);
    empty_ring(s);
    s.undo_head = s.newest_frame = s.oldest_frame = 0;
    s.initialised = true;
    rb_log("state: %u MB shadow + %u-page undo ring (%u MB) ready in %.1f ms, hash %016llX",
           RB_SHADOW_BYTES >> 20, RB_UNDO_SLOTS, (RB_UNDO_SLOTS * RB_PAGE) >> 20, ms,
           static_cast<unsigned long long>(s.state_hash));
    return true;
}

// Also forgets the exclusions and options, so the store has to be initialised afresh. The bitmap
// pointer is needed for switching the job tracking off and so is tested before the wipe.
void rb_store_free(RbStore& s) {
    if (s.release) give_blocks_back(s);
    if (s.job_bitmap) spu_job_pages_enable(0);
    s = RbStore{};
}

void rb_store_rebuild_shadow(RbStore& s) {
    for (const RbRegion& r : RB_STATE_REGIONS) {
        std::memcpy(s.shadow + r.shadow_offset, guest(s) + r.address, r.length);
        // From here the next commit sees pages written after the rebuild, not those already in the
        // copy.
        host_vm_watch_reset(guest(s) + r.address, r.length);
    }
}

void rb_store_restart_history(RbStore& s) {
    empty_ring(s);
    s.undo_head = s.newest_frame = s.oldest_frame = 0;
    // No hand-back is needed here, since the rebuild below copies whole regions, job pages
    // included.
    s.jobs_out = s.fight_decided_latch = false;
    if (s.job_bitmap) spu_job_pages_clear();
    rb_store_rebuild_shadow(s);
    if (s.hash_on_commit) rb_store_rehash(s);
}

uint8_t* rb_store_memory(const RbStore& s) {
    return guest(s);
}

// Hashes the live guest bytes, not the shadow. The page argument must be the page's first address.
uint64_t rb_store_page_hash(const RbStore& s, uint32_t page) {
    return rb_page_hash_of_bytes(guest(s) + page, page, s.zero_extra);
}

void rb_store_rehash(RbStore& s) {
    s.state_hash = 0;
    for (const RbRegion& r : RB_STATE_REGIONS)
        for (uint32_t p = r.address; p - r.address < r.length; p += RB_PAGE) {
            uint64_t& entry = s.page_hash[p >> RB_PAGE_SHIFT];
            // A left-out page gets entry 0 and adds nothing to the sum. The test uses the
            // exclusions as they stand now, so a change to them reaches pages already hashed
            // through a new rehash.
            if (rb_store_is_excluded(s, p) || rb_store_is_hash_excluded(s, p)) {
                entry = 0;
                continue;
            }
            entry = rb_store_page_hash(s, p);
            s.state_hash += entry * rb_mix(p >> RB_PAGE_SHIFT);
        }
}

// Returns the number of pages copied into the shadow, or 0 if the store is not ready or the watch
// fails. With frame 0 nothing is recorded, so a restore cannot take back what this commit picked
// up.
uint32_t rb_store_commit(RbStore& s, uint32_t frame, RbPageCallback cb, double* ms) {
    if (!s.initialised) return 0;
    // Runs first because it decides whether job pages count as excluded in the loop below.
    fight_phase(s);
    Hold hold;
    auto t0 = Clock::now();
    RbFrameEntry* e = nullptr;
    if (frame) {
        e = &s.frame_ring[(frame - 1) & (RB_FRAME_RING - 1)];
        // A second commit of the same frame extends its entry if its records end at the ring's
        // head: first 10 and count 5 with head 15 continues at slot 15. Otherwise the frame starts
        // a new, empty entry. The mask needs RB_FRAME_RING to be a power of two.
        if (!(e->frame == frame && (e->first + e->count) % RB_UNDO_SLOTS == s.undo_head))
            *e = {frame, s.undo_head, 0};
        s.newest_frame = frame;
        if (s.oldest_frame == 0)
            s.oldest_frame = frame;
        else if (frame >= s.oldest_frame + RB_FRAME_RING)
            s.oldest_frame = frame - (RB_FRAME_RING - 1);
    }
    bool recording = e != nullptr, overflowed = false;
    double watch_ms = 0;
    uint32_t committed = 0;
    uint64_t region_dirty[RB_REGION_COUNT] = {};
    for (uint32_t ri = 0; ri < RB_REGION_COUNT; ri++) {
        const RbRegion& r = RB_STATE_REGIONS[ri];
        for (uint32_t off = 0; off < r.length; off += RB_WATCH_CHUNK) {
            uint32_t len = std::min(RB_WATCH_CHUNK, r.length - off);
            // Goes in as the buffer's capacity and comes back as the number of pages found, so it
            // is set again for every chunk.
            size_t count = s.watch_buffer.size();
            auto tw = Clock::now();
            if (!host_vm_watch_fetch(guest(s) + r.address + off, len, true, s.watch_buffer.data(), &count)) {
                rb_log("GetWriteWatch failed (%lu) -- PS3_VM_WRITE_WATCH=1 missing?",
                       static_cast<unsigned long>(errno));
                return 0;
            }
            watch_ms += ms_since(tw);
            region_dirty[ri] += count;
            for (size_t i = 0; i < count; i++) {
                auto p = static_cast<uint32_t>(static_cast<uint8_t*>(s.watch_buffer[i]) - guest(s));
                count_render_stat(s, p);
                if (rb_store_is_excluded(s, p)) continue;
                // A page left out of the hash is still recorded, copied and restored; only its
                // hash work is skipped.
                bool hashable = !rb_store_is_hash_excluded(s, p);
                uint8_t* sh = shadow_of(s, p);
                if (recording) {
                    // Called for every page, before the slot at undo_head is overwritten, since
                    // that slot may still belong to an old frame.
                    reclaim(s);
                    if (e->count >= RB_UNDO_FRAME_MAX) {
                        // The rest of the frame goes into the shadow unrecorded and the history
                        // ends here, so no later restore writes a stale pre-image.
                        rb_log("undo ring full in one frame -- frame %u: history ends here", frame);
                        recording = false;
                        overflowed = true;
                    } else {
                        // The shadow still holds the page as the previous commit left it, so it is
                        // the image to go back to. Both it and the old hash must be saved before
                        // the copy and update_hash below replace them.
                        s.undo_records[s.undo_head] = {p, s.page_hash[p >> RB_PAGE_SHIFT]};
                        std::memcpy(s.undo_pages + size_t{s.undo_head} * RB_PAGE, sh, RB_PAGE);
                        s.undo_head = (s.undo_head + 1) % RB_UNDO_SLOTS;
                        e->count++;
                    }
                }
                std::memcpy(sh, guest(s) + p, RB_PAGE);
                if (hashable && s.hash_on_commit) update_hash(s, p, rb_store_page_hash(s, p), cb);
                committed++;
            }
        }
    }
    // Part of this frame has no undo records, so the frame must not be restorable: with the ring
    // empty, rb_store_can_restore refuses every target.
    if (overflowed) {
        empty_ring(s);
        s.oldest_frame = s.newest_frame;
    }
    double total = ms_since(t0);
    if (ms) *ms = total;
    s.stats.commits++;
    s.stats.pages_committed += committed;
    s.stats.watch_ms += watch_ms;
    s.stats.copy_ms += total - watch_ms;
    for (uint32_t i = 0; i < RB_REGION_COUNT; i++)
        s.stats.region_dirty[i] += region_dirty[i];
    return committed;
}

// Each frame after the target must still have its entry: with newest 10, target 7 needs 8, 9 and
// 10, but not 7 itself. The newest frame is not a valid target, so asking for it gives false.
bool rb_store_can_restore(const RbStore& s, uint32_t target) {
    if (!s.initialised || target >= s.newest_frame) return false;
    for (uint32_t f = target + 1; f <= s.newest_frame; f++)
        if (s.frame_ring[(f - 1) & (RB_FRAME_RING - 1)].frame != f) return false;
    return true;
}

uint32_t rb_store_oldest_target(const RbStore& s) {
    uint32_t oldest = s.newest_frame;
    for (const RbFrameEntry& e : s.frame_ring)
        if (e.frame && (oldest == 0 || e.frame < oldest)) oldest = e.frame;
    // Undoing a frame leads to the end of the one before it: if the oldest entry is frame 5, the
    // answer is 4. Gaps between entries are not looked for here.
    return oldest ? oldest - 1 : 0;
}

// Copies the image around the kept-live ranges; c is the first byte not yet dealt with, which
// needs the ranges in increasing order. On the reference build 0x106CECD0 + 0x5B8 spans two pages:
// page 0x106CE000 gets bytes 0 to 0xCCF, and page 0x106CF000 gets bytes from 0x288 on.
void rb_store_write_page(const RbStore& s, uint32_t page, const uint8_t* image) {
    uint8_t* dst = guest(s) + page;
    uint32_t c = 0;
    for (const RbRange& k : rb_tiers.kept_live) {
        uint64_t kb = k.address, ke = uint64_t{k.address} + k.length;
        if (ke <= page || kb >= uint64_t{page} + RB_PAGE) continue;
        uint32_t start = kb > page ? static_cast<uint32_t>(kb - page) : 0;
        if (start > c) std::memcpy(dst + c, image + c, start - c);
        c = std::max<uint32_t>(
            c, static_cast<uint32_t>(std::min<uint64_t>(ke, uint64_t{page} + RB_PAGE) - page));
    }
    if (c < RB_PAGE) std::memcpy(dst + c, image + c, RB_PAGE - c);
}

// With lazy set, the shadow and the write watch are left alone, so the shadow still holds the
// later frame. A commit with frame 0 has to bring it in line before frames are recorded again, or
// their undo images would come from that later frame.
bool rb_store_restore(RbStore& s, uint32_t target, uint32_t* pages, double* ms, bool lazy) {
    if (!s.initialised) return false;
    Hold hold;
    uint8_t head[RB_LIVE_HEAD_BYTES];
    // Saved before any page is written, because restoring the page that holds these bytes
    // overwrites them.
    std::memcpy(head, guest(s) + RB_LIVE_HEAD, sizeof head);
    auto t0 = Clock::now();
    if (!rb_store_can_restore(s, target)) return false;
    if (s.restore_bits.empty()) s.restore_bits.assign(RB_GUEST_PAGES / 64, 0);
    s.restore_list.clear();
    // Walks forward from the frame after the target, so the first record met for a page is its
    // oldest, which is its content at the end of the target frame. If a page changed in frames 8
    // and 9, a restore to 7 uses the record of 8 and the bit skips that of 9.
    for (uint32_t f = target + 1; f <= s.newest_frame; f++) {
        const RbFrameEntry& e = s.frame_ring[(f - 1) & (RB_FRAME_RING - 1)];
        for (uint32_t k = 0; k < e.count; k++) {
            uint32_t slot = (e.first + k) % RB_UNDO_SLOTS, idx = s.undo_records[slot].page >> RB_PAGE_SHIFT;
            uint64_t bit = 1ull << (idx % 64);
            if (s.restore_bits[idx / 64] & bit) continue;
            s.restore_bits[idx / 64] |= bit;
            s.restore_list.push_back(slot);
        }
    }
    open_for_restore(s);
    uint32_t restored = 0;
    for (uint32_t slot : s.restore_list) {
        const RbUndoRecord& rec = s.undo_records[slot];
        uint32_t p = rec.page;
        // Pages currently left out keep their live bytes, though they may have records from before
        // they went out.
        if (dynamic_out(s, p)) continue;
        if (rb_range_holds(RB_DRAW_LISTS, p))
            s.stats.restored_draw++;
        else if (rb_range_holds(RB_RENDER_SCRATCH, p))
            s.stats.restored_scratch++;
        else
            s.stats.restored_rest++;
        const uint8_t* image = s.undo_pages + size_t{slot} * RB_PAGE;
        rb_store_write_page(s, p, image);
        if (!lazy) std::memcpy(shadow_of(s, p), image, RB_PAGE);
        if (s.hash_on_commit && !rb_store_is_hash_excluded(s, p)) {
            // The recorded hash belongs to the recorded image, so the state hash goes back without
            // hashing the page again.
            uint64_t& entry = s.page_hash[p >> RB_PAGE_SHIFT];
            s.state_hash += (rec.hash - entry) * rb_mix(p >> RB_PAGE_SHIFT);
            entry = rec.hash;
        }
        restored++;
    }
    dump_restore(s, target);
    // Clearing the words of the listed pages is enough, because no other bits were set; the full
    // bitmap has 16,384 words.
    for (uint32_t slot : s.restore_list)
        s.restore_bits[(s.undo_records[slot].page >> RB_PAGE_SHIFT) / 64] = 0;
    s.stats.restores++;
    // Index target is the slot of frame target + 1, whose first record is where new ones may go.
    // It has to be read before the loop below clears the entries.
    s.undo_head = s.frame_ring[target & (RB_FRAME_RING - 1)].first;
    for (uint32_t f = target + 1; f <= s.newest_frame; f++)
        s.frame_ring[(f - 1) & (RB_FRAME_RING - 1)] = {};
    s.newest_frame = target;
    if (s.oldest_frame > target) s.oldest_frame = target;
    std::memcpy(guest(s) + RB_LIVE_HEAD, head, sizeof head);
    if (!lazy) {
        std::memcpy(shadow_of(s, RB_LIVE_HEAD), head, sizeof head);
        // Comes after the last write to guest memory, so the next commit does not take the
        // restore's own writes for changes by the game.
        reset_watch(s);
    }
    if (pages) *pages = restored;
    if (ms) *ms = ms_since(t0);
    return true;
}

void rb_store_reset(RbStore& s) {
    if (!s.initialised) return;
    // Must precede the clearing of jobs_out, which it tests to see whether the shadow needs the
    // live bytes.
    hand_job_pages_back(s);
    s.jobs_out = s.fight_decided_latch = false;
    empty_ring(s);
    s.undo_head = s.newest_frame = s.oldest_frame = 0;
    // Frame 0 brings the shadow up to date without an undo record, so history starts empty from
    // the present state.
    rb_store_commit(s, 0, nullptr, nullptr);
}

// Ends the history without touching guest memory or the frame count: earlier frames can no longer
// be restored, and newest_frame stays as it is.
void rb_store_barrier(RbStore& s) {
    empty_ring(s);
    s.oldest_frame = s.newest_frame;
    hand_job_pages_back(s);
    s.jobs_out = s.fight_decided_latch = false;
}

// Rounds to whole pages as rb_parse_exclude does and returns false if the same range is already
// listed. Hashes already counted for these pages stay in the state hash until a rehash.
bool rb_store_exclude(RbStore& s, uint32_t address, uint32_t length) {
    uint64_t start = address & ~uint64_t{RB_PAGE - 1};
    uint64_t stop = (uint64_t{address} + length + RB_PAGE - 1) & ~uint64_t{RB_PAGE - 1};
    RbRange r = {static_cast<uint32_t>(start), static_cast<uint32_t>(stop - start)};
    for (const RbRange& x : s.exclude_extra)
        if (x.address == r.address && x.length == r.length) return false;
    s.exclude_extra.push_back(r);
    return true;
}

bool rb_store_is_excluded(const RbStore& s, uint32_t a) {
    return dynamic_out(s, a) || rb_ranges_hold(rb_tiers.excluded, a) || rb_ranges_hold(s.exclude_extra, a);
}

bool rb_store_is_hash_excluded(const RbStore& s, uint32_t a) {
    return rb_ranges_hold(rb_tiers.hash_excluded, a) || rb_ranges_hold(s.hash_exclude_extra, a);
}

uint32_t rb_store_job_pages(const RbStore& s) {
    uint32_t n = 0;
    for (uint32_t i = 0; s.job_bitmap && i < s.job_page_count; i++)
        n += job_word(s, i) == kJobPageFull;
    return n;
}

int rb_store_commit_stats(const RbStore& s, char* buffer, size_t size) {
    const RbStoreStats& t = s.stats;
    // Dividing by 1 when nothing was committed avoids a division by zero.
    double n = t.commits ? static_cast<double>(t.commits) : 1.0;
    std::string text;
    auto part = [&](const char* fmt, auto... args) {
        char piece[160];
        std::snprintf(piece, sizeof piece, fmt, args...);
        // A piece is added whole or not at all, and the strict comparison leaves room for the
        // closing zero.
        if (text.size() + std::strlen(piece) < size) text += piece;
    };
    part("%llu commits: %.2f ms each (write watch %.2f, page copies %.2f), %.0f pages each (",
         static_cast<unsigned long long>(t.commits), (t.watch_ms + t.copy_ms) / n, t.watch_ms / n,
         t.copy_ms / n, static_cast<double>(t.pages_committed) / n);
    for (uint32_t i = 0; i < RB_REGION_COUNT; i++)
        part("%s%08X %.0f", i ? ", " : "", RB_STATE_REGIONS[i].address,
             static_cast<double>(t.region_dirty[i]) / n);
    part("; of the heap: GCM FIFO %.0f, draw lists %.0f, render scratch %.0f)",
         static_cast<double>(t.fifo_dirty) / n, static_cast<double>(t.draw_dirty) / n,
         static_cast<double>(t.scratch_dirty) / n);
    if (size) std::snprintf(buffer, size, "%s", text.c_str());
    return static_cast<int>(text.size());
}

// Returns the length snprintf reports, which can exceed size when the text was cut;
// rb_store_commit_stats returns the length of the text that fitted.
int rb_store_restore_stats(const RbStore& s, char* buffer, size_t size) {
    const RbStoreStats& t = s.stats;
    double n = t.restores ? static_cast<double>(t.restores) : 1.0;
    double draw = static_cast<double>(t.restored_draw) / n,
           scratch = static_cast<double>(t.restored_scratch) / n,
           rest = static_cast<double>(t.restored_rest) / n;
    return std::snprintf(
        buffer, size, "%llu restores: %.0f pages each (draw lists %.0f, render scratch %.0f, the rest %.0f)",
        static_cast<unsigned long long>(t.restores), draw + scratch + rest, draw, scratch, rest);
}

// ---- the process's store ----

void rb_state_init() {
    rb_store_init(rb_store, rb_store_options_from_env());
}
bool rb_state_ready() {
    return rb_store.initialised;
}
void rb_state_set_commit_hash(bool on) {
    rb_store.hash_on_commit = on;
}
uint32_t rb_state_commit(uint32_t frame, RbPageCallback cb, double* ms) {
    return rb_store_commit(rb_store, frame, cb, ms);
}
uint32_t rb_state_rebase(double* ms) {
    // Unlike rb_state_reset, this keeps the undo history and the frame numbers.
    return rb_store_commit(rb_store, 0, nullptr, ms);
}
bool rb_state_restore(uint32_t target, uint32_t* pages, double* ms, bool lazy) {
    return rb_store_restore(rb_store, target, pages, ms, lazy);
}
bool rb_state_restore_plain(uint32_t target, uint32_t* pages, double* ms) {
    return rb_store_restore(rb_store, target, pages, ms, false);
}
bool rb_state_restore_lazy(uint32_t target, uint32_t* pages, double* ms) {
    // Lazy only while commits do not hash; with hashing on it is a full restore.
    return rb_store_restore(rb_store, target, pages, ms, !rb_store.hash_on_commit);
}
bool rb_state_can_restore(uint32_t target) {
    return rb_store_can_restore(rb_store, target);
}
uint32_t rb_state_oldest_target() {
    return rb_store_oldest_target(rb_store);
}
void rb_state_reset() {
    rb_store_reset(rb_store);
}
void rb_state_barrier() {
    rb_store_barrier(rb_store);
}
bool rb_state_exclude(uint32_t address, uint32_t length) {
    return rb_store_exclude(rb_store, address, length);
}
void rb_state_exclude_configured() {
    if (const char* text = env_get("QV_RB_EXCLUDE")) rb_parse_exclude(text, &rb_store.exclude_extra);
}
void rb_hash_exclude(uint32_t address, uint32_t length) {
    // Stored without rounding, so a page is left out only if its first byte lies in the range.
    rb_store.hash_exclude_extra.push_back({address, length});
}
void rb_hash_zero_range(uint32_t address, uint32_t length) {
    rb_store.zero_extra.push_back({address, length});
}
bool rb_state_is_excluded(uint32_t address) {
    return rb_store_is_excluded(rb_store, address);
}
bool rb_hash_is_excluded(uint32_t address) {
    return rb_store_is_hash_excluded(rb_store, address);
}
uint32_t rb_job_pages_count() {
    return rb_store_job_pages(rb_store);
}
uint64_t rb_state_hash() {
    return rb_store.state_hash;
}
uint64_t rb_page_hash_of(uint32_t address) {
    // The entry stored by the last commit, restore or rehash, whereas rb_page_hash computes one
    // from the live bytes.
    return rb_store.page_hash ? rb_store.page_hash[address >> RB_PAGE_SHIFT] : 0;
}
uint64_t rb_page_hash(uint32_t page) {
    return rb_store_page_hash(rb_store, page & ~(RB_PAGE - 1));
}
void rb_state_rehash() {
    if (rb_store.page_hash) rb_store_rehash(rb_store);
}
void rb_commit_stats_text(char* buffer, size_t size, bool reset) {
    rb_store_commit_stats(rb_store, buffer, size);
    if (reset) {
        RbStoreStats& t = rb_store.stats;
        // The restore counters are carried over, because rb_restore_stats_text resets them on its
        // own schedule.
        uint64_t restores = t.restores, draw = t.restored_draw, scratch = t.restored_scratch,
                 rest = t.restored_rest;
        t = {};
        t.restores = restores, t.restored_draw = draw, t.restored_scratch = scratch, t.restored_rest = rest;
    }
}
int rb_restore_stats_text(char* buffer, size_t size, bool reset) {
    int n = rb_store_restore_stats(rb_store, buffer, size);
    if (reset) {
        RbStoreStats& t = rb_store.stats;
        t.restores = t.restored_draw = t.restored_scratch = t.restored_rest = 0;
    }
    return n;
}

void rb_state_startup() {
    // Has to run before rb_state_init, whose first rehash already consults the tiers.
    rb_tiers_build(game_program_id());
    rb_sync_tables_build(game_program_id());
    cellGcm_set_sema_acquire_geq(1);
}
