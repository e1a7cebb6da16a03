/*
 * Keeps what the first run wrote after a rollback point and compares live memory with it when the
 * same frames are simulated again. The buffers are allocated first, the slots are emptied at each
 * point, and a slot is opened for each commit before its pages are captured. Pages without a copy
 * fall back on the snapshot of page hashes. Both diffs find their reference through
 * rb_test_capture_at and count every difference they meet, but spell out only the first few; the
 * page diff also leaves a list in diff_pages.
 */
#include "rollback/test_harness_diff.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "rollback/state_regions.h"
#include "rollback/state_store.h"
#include "src/platform/guest_diag.h"
#include "src/platform/rb_log.h"

namespace {

constexpr uint32_t kDiffPage = 0x1000, kPageShift = 12, kPages = 0x100000;
// Starts and lengths are multiples of 4, so the word loop in rb_test_gameplay_diff covers each
// range exactly.
const RbRange kGameplay[] = {
    {0x10099F24, 0x70},  {0x104CCDFC, 0x40},  {0x106D4D88, 8},     {0x10095168, 0x9C0},
    {0x10053578, 4},     {0x10076920, 4},     {0x1074F218, 0x10C}, {0x1008E000, 0x4000},
    {0x10099600, 0x600}, {0x100A0900, 0x200}, {0x100A3B00, 0x300},
};

// Captured pages are raw guest bytes, most significant first: 12 34 56 78 gives 0x12345678.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

} // namespace

void rb_test_captures_alloc(RbTestCaptures* c) {
    // The buffer gets its full size here because captures keep raw pointers into it; growing it
    // later would leave them dangling.
    c->buffer.assign(size_t{RB_TEST_CAPTURE_PAGES} * kDiffPage, 0);
    c->snapshot.assign(kPages, 0);
}

void rb_test_captures_reset(RbTestCaptures* c, uint32_t slots) {
    c->copied = 0;
    c->slot_count = std::min(slots, RB_TEST_SLOTS);
    c->used = 0;
    c->current = -1;
    for (auto& s : c->slot)
        s.clear();
}

bool rb_test_captures_next(RbTestCaptures* c) {
    if (c->used >= c->slot_count) {
        // With no current slot, rb_test_capture drops its pages until a later reset opens slots
        // again.
        c->current = -1;
        return false;
    }
    c->current = static_cast<int>(c->used++);
    c->slot[c->current].clear();
    return true;
}

void rb_test_capture(RbTestCaptures* c, uint32_t page, uint64_t hash) {
    if (c->current < 0 || c->copied >= RB_TEST_CAPTURE_PAGES || c->buffer.empty()) return;
    uint8_t* copy = c->buffer.data() + size_t{c->copied++} * kDiffPage;
    game_peek_bytes(page, copy, kDiffPage);
    c->slot[c->current].push_back({page, hash, copy});
}

void rb_test_snapshot_hashes(RbTestCaptures* c) {
    if (c->snapshot.empty()) return;
    // Comparing the offset rather than an end address also ends the loop for a region that reaches
    // 4 GB, where p wraps to 0.
    for (const RbRegion& r : RB_STATE_REGIONS)
        for (uint32_t p = r.address; p - r.address < r.length; p += kDiffPage)
            c->snapshot[p >> kPageShift] = rb_page_hash_of(p);
}

const RbTestCapture* rb_test_capture_at(const RbTestCaptures& c, uint32_t page, uint32_t f, uint32_t p) {
    // Slot k holds the commit of frame p + k + 1. For p = 100 and f = 103 the search runs through
    // slots 2, 1, 0, so the latest write up to f wins; f equal to p finds nothing.
    uint32_t upto = std::min(f - p, c.used);
    for (uint32_t k = upto; k-- > 0;)
        for (const RbTestCapture& e : c.slot[k])
            if (e.page == page) return &e;
    return nullptr;
}

void rb_test_gameplay_diff(const RbTestCaptures& c, uint32_t f, uint32_t p) {
    int differ = 0;
    std::string list;
    for (const RbRange& r : kGameplay)
        for (uint32_t page = r.address & ~(kDiffPage - 1); page < r.address + r.length; page += kDiffPage) {
            const RbTestCapture* cap = rb_test_capture_at(c, page, f, p);
            if (!cap) continue;
            // Clips the range to this page: 0x10053578 with length 4 on page 0x10053000 gives one
            // word, at copy offset 0x578.
            uint32_t lo = std::max(r.address, page), hi = std::min(r.address + r.length, page + kDiffPage);
            for (uint32_t a = lo & ~3u; a + 4 <= hi; a += 4) {
                uint32_t now = game_peek32(a), first = be32(cap->copy + (a - page));
                if (now == first) continue;
                if (differ++ < static_cast<int>(RB_TEST_GAMEPLAY_WORDS)) {
                    char item[32];
                    std::snprintf(item, sizeof item, " %08X:%08X/%08X", a, now, first);
                    list += item;
                }
            }
        }
    rb_log("gameplay diff at %u: %d word(s) differ (resim/original):%s", f, differ, list.c_str());
}

void rb_test_page_diff(RbTestCaptures* c, uint32_t f, uint32_t p) {
    c->diff_pages.clear();
    std::string runs;
    int count = 0, detailed = 0;
    uint32_t run_first = 0, run_last = 0;
    bool in_run = false;
    auto close_run = [&] {
        if (!in_run) return;
        char item[32];
        if (run_first == run_last)
            std::snprintf(item, sizeof item, " %X", run_first);
        else
            std::snprintf(item, sizeof item, " %X-%X", run_first, run_last);
        runs += item;
        in_run = false;
    };
    for (const RbRegion& r : RB_STATE_REGIONS)
        for (uint32_t page = r.address; page - r.address < r.length; page += kDiffPage) {
            if (rb_state_is_excluded(page) || rb_hash_is_excluded(page)) continue;
            const RbTestCapture* cap = rb_test_capture_at(*c, page, f, p);
            // A captured hash takes precedence over the snapshot, since it belongs to a commit no
            // later than f.
            uint64_t first = cap ? cap->hash : c->snapshot.empty() ? 0 : c->snapshot[page >> kPageShift];
            if (rb_page_hash_of(page) == first) continue;
            count++;
            uint32_t n = page >> kPageShift;
            // Neighbouring page numbers merge into one run: pages 10053, 10054 and 10056 print as
            // "10053-10054 10056".
            if (in_run && n == run_last + 1) {
                run_last = n;
            } else {
                close_run();
                run_first = run_last = n;
                in_run = true;
            }
            if (c->diff_pages.size() < RB_TEST_DIFF_PAGES) c->diff_pages.push_back(page);
            // Pages without a copy use up these detail lines too; the count and the runs go on
            // past the limit.
            if (detailed++ >= static_cast<int>(RB_TEST_PAGE_LINES)) continue;
            if (!cap) {
                rb_log("resim %u vs original: page %08X differs (not written by the original frames; no "
                       "reference "
                       "content)",
                       f, page);
                continue;
            }
            int words = 0;
            std::string list;
            for (uint32_t off = 0; off < kDiffPage; off += 4) {
                uint32_t now = game_peek32(page + off), was = be32(cap->copy + off);
                if (now == was) continue;
                if (words++ < static_cast<int>(RB_TEST_PAGE_WORDS)) {
                    char item[32];
                    std::snprintf(item, sizeof item, " +%03X:%08X/%08X", off, now, was);
                    list += item;
                }
            }
            rb_log("resim %u vs original: page %08X differs in %d words:%s", f, page, words, list.c_str());
        }
    // The last run is still open when the loop ends and would be missing from the line.
    close_run();
    if (runs.size() > RB_TEST_RUN_TEXT) {
        runs.resize(RB_TEST_RUN_TEXT);
        runs += " ...";
    }
    rb_log("resim %u vs original: %d page(s) differ:%s", f, count, runs.c_str());
}
