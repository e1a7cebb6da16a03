#pragma once
// The harness's first-run pages and its diffs: the pages each commit after a rollback point wrote,
// copied per frame into capture slots, the page hashes before each restore, and the comparisons of a
// re-simulated frame with its first run (the gameplay ranges' words, the differing pages).
#include <cstdint>
#include <vector>

#include "rollback/test_harness.h"

struct RbTestCapture {
    uint32_t page;
    uint64_t hash;
    const uint8_t* copy;
};
struct RbTestCaptures {
    std::vector<uint8_t> buffer; // RB_TEST_CAPTURE_PAGES copies
    uint32_t copied = 0;
    std::vector<RbTestCapture> slot[RB_TEST_SLOTS];
    uint32_t slot_count = 0, used = 0;
    int current = -1;
    std::vector<uint64_t> snapshot; // the store's page hash of every page, before a restore
    std::vector<uint32_t> diff_pages;
};

void rb_test_captures_alloc(RbTestCaptures* c);
// A new rollback point: `slots` empty slots, no copies.
void rb_test_captures_reset(RbTestCaptures* c, uint32_t slots);
// The next commit's slot, emptied; false (no slot) once all are taken.
bool rb_test_captures_next(RbTestCaptures* c);
void rb_test_capture(RbTestCaptures* c, uint32_t page, uint64_t hash);
void rb_test_snapshot_hashes(RbTestCaptures* c);
// The newest first-run copy of a page at or before frame f, for point p; null without one.
const RbTestCapture* rb_test_capture_at(const RbTestCaptures& c, uint32_t page, uint32_t f, uint32_t p);
void rb_test_gameplay_diff(const RbTestCaptures& c, uint32_t f, uint32_t p);
void rb_test_page_diff(RbTestCaptures* c, uint32_t f, uint32_t p);
