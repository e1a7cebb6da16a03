#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rollback/capsule.h"
#include "rollback/page_hash.h"
#include "rollback_test_support.h"
#include "rsx/gcm_pump.h"
#include "spu/job_output.h"
#include "src/platform/rb_log.h"

namespace {

constexpr uint32_t kA = 0x10010000, kB = 0x10020000, kC = 0x40600000;

using RbStoreWatch = RbStoreCase;

TEST_P(RbStoreWatch, InitCopiesAndHashesTheRegions) {
    put32(kA, 0x11223344);
    init();
    EXPECT_TRUE(s.initialised);
    EXPECT_TRUE(shadow_matches());
    EXPECT_EQ(s.state_hash, full_rehash());
    EXPECT_EQ(s.page_hash[kA >> 12], rb_store_page_hash(s, kA));
    EXPECT_EQ(rb_store_commit(s, 0, nullptr, nullptr), 0u); // init reset the watch
}

// Frames commit their pages; a restore puts the oldest pre-image of each page back.
TEST_P(RbStoreWatch, RestoresTheOldestPreImageOfEachPage) {
    init();
    put32(kA, 1);
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 1u); // t = 1
    uint64_t hash_at_1 = s.state_hash;
    put32(kA, 2); // t+1
    put32(kB, 2);
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 2u);
    ASSERT_EQ(rb_store_commit(s, 3, nullptr, nullptr), 0u);
    put32(kA, 4); // t+3
    put32(kC, 4);
    ASSERT_EQ(rb_store_commit(s, 4, nullptr, nullptr), 2u);
    EXPECT_FALSE(rb_store_restore(s, 4, nullptr, nullptr, false)); // the newest: nothing to undo
    EXPECT_FALSE(rb_store_restore(s, 9, nullptr, nullptr, false));
    EXPECT_EQ(get32(kA), 4u);
    uint32_t pages = 0;
    ASSERT_TRUE(rb_store_restore(s, 1, &pages, nullptr, false));
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(get32(kA), 1u); // from its frame-2 pre-image, not frame 4's
    EXPECT_EQ(get32(kB), 0u);
    EXPECT_EQ(get32(kC), 0u);
    EXPECT_EQ(s.newest_frame, 1u);
    EXPECT_EQ(s.state_hash, hash_at_1);
    EXPECT_EQ(s.state_hash, full_rehash());
    EXPECT_TRUE(shadow_matches());
    EXPECT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 0u); // the restore's writes are no dirt
}

TEST_P(RbStoreWatch, ACommitOfTheSameFrameAppends) {
    init();
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
    put32(kA, 1);
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 1u);
    put32(kB, 1);
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 1u);
    EXPECT_EQ(s.frame_ring[1].count, 2u);
    ASSERT_TRUE(rb_store_restore(s, 1, nullptr, nullptr, false));
    EXPECT_EQ(get32(kA), 0u);
    EXPECT_EQ(get32(kB), 0u);
}

TEST_P(RbStoreWatch, FrameZeroKeepsNoHistory) {
    init();
    ASSERT_EQ(rb_store_commit(s, 5, nullptr, nullptr), 0u);
    put32(kA, 7);
    EXPECT_EQ(rb_store_commit(s, 0, nullptr, nullptr), 1u);
    EXPECT_EQ(s.newest_frame, 5u);
    EXPECT_EQ(s.frame_ring[4].count, 0u);
    EXPECT_TRUE(shadow_matches());
    EXPECT_EQ(s.state_hash, full_rehash());
}

TEST_P(RbStoreWatch, KeepsSixtyFourFrames) {
    init();
    const uint32_t f = 70;
    for (uint32_t i = 1; i <= f; i++) {
        put32(kA, i);
        ASSERT_EQ(rb_store_commit(s, i, nullptr, nullptr), 1u);
    }
    EXPECT_FALSE(rb_store_can_restore(s, f - 65));
    EXPECT_TRUE(rb_store_can_restore(s, f - 64));
    EXPECT_EQ(rb_store_oldest_target(s), f - 64);
    ASSERT_TRUE(rb_store_restore(s, f - 64, nullptr, nullptr, false));
    EXPECT_EQ(get32(kA), f - 64);
}

// The kept-live sub-ranges and the head of region 1 keep their live bytes; the rest of the page
// goes back.
TEST_P(RbStoreWatch, KeptLiveBytesStayLive) {
    init();
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
    const uint32_t kept = rb_tiers.kept_live[1].address; // 0x106D4C8C + 4
    put32(kept, 0xAAAA0001);
    put32(kept + 4, 0xBBBB0001);
    put32(RB_LIVE_HEAD, 0xCCCC0001);
    put32(RB_LIVE_HEAD + 16, 0xDDDD0001);
    uint32_t crossing = rb_tiers.kept_live[0].address + rb_tiers.kept_live[0].length - 4; // past a page edge
    put32(crossing, 0xEEEE0001);
    ASSERT_GT(rb_store_commit(s, 2, nullptr, nullptr), 0u);
    ASSERT_TRUE(rb_store_restore(s, 1, nullptr, nullptr, false));
    EXPECT_EQ(get32(kept), 0xAAAA0001u);
    EXPECT_EQ(get32(kept + 4), 0u);
    EXPECT_EQ(get32(RB_LIVE_HEAD), 0xCCCC0001u);
    EXPECT_EQ(get32(RB_LIVE_HEAD + 16), 0u);
    EXPECT_EQ(get32(crossing), 0xEEEE0001u);
    // Two pages that differ only in a kept-live or a zeroed sub-range hash equal.
    std::vector<uint8_t> a(mem + (kept & ~0xFFFu), mem + (kept & ~0xFFFu) + RB_PAGE), b = a;
    b[kept & 0xFFF] ^= 0xFF;
    EXPECT_EQ(rb_page_hash_of_bytes(a.data(), kept & ~0xFFFu, {}),
              rb_page_hash_of_bytes(b.data(), kept & ~0xFFFu, {}));
    const uint32_t zeroed = rb_tiers.zeroed[0].address;
    std::vector<uint8_t> c(RB_PAGE, 1), d = c;
    d[zeroed & 0xFFF] = 9;
    EXPECT_EQ(rb_page_hash_of_bytes(c.data(), zeroed & ~0xFFFu, {}),
              rb_page_hash_of_bytes(d.data(), zeroed & ~0xFFFu, {}));
    EXPECT_NE(rb_hash_page_bytes(c.data()), rb_hash_page_bytes(d.data()));
}

// Every tier: excluded pages are neither recorded nor restored; hash-excluded ones go back but
// hash 0; run-time zeroed bytes do not count.
TEST_P(RbStoreWatch, EachExclusionTier) {
    RbStoreOptions o;
    o.exclude = "10030000:10";
    init(o);
    ASSERT_EQ(s.exclude_extra.size(), 1u);
    const uint32_t fixed_excluded = RB_GCM_FIFO.address + 0x1000, extra = 0x10030000, hash_out = 0x0FEF0100;
    const uint32_t late_excluded = 0x10040000;
    s.zero_extra.push_back({0x10050010, 4});
    rb_store_rehash(s);
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
    put32(fixed_excluded, 5);
    put32(extra, 5);
    put32(hash_out, 5);
    put32(late_excluded, 5);
    uint64_t before = s.state_hash;
    put32(0x10050010, 5);                                   // zeroed: the page's hash stays
    EXPECT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 3u); // hash_out, late_excluded, the zeroed page
    EXPECT_EQ(s.page_hash[hash_out >> 12], 0u);
    EXPECT_TRUE(rb_store_exclude(s, late_excluded + 8, 8)); // widened to its page
    EXPECT_FALSE(rb_store_exclude(s, late_excluded, 0x1000));
    EXPECT_TRUE(rb_store_is_excluded(s, late_excluded + 0xFFF));
    EXPECT_NE(s.state_hash, before); // late_excluded was still hashed when committed
    ASSERT_TRUE(rb_store_restore(s, 1, nullptr, nullptr, false));
    EXPECT_EQ(get32(fixed_excluded), 5u);
    EXPECT_EQ(get32(extra), 5u);
    EXPECT_EQ(get32(hash_out), 0u);
    EXPECT_EQ(get32(late_excluded), 0u); // recorded before it was excluded: it goes back
    EXPECT_TRUE(rb_store_is_hash_excluded(s, hash_out));
    EXPECT_FALSE(rb_store_is_hash_excluded(s, kA));
}

// A lazy restore leaves the shadow and the marks; the rebase after it makes the shadow whole.
TEST_P(RbStoreWatch, LazyRestoreThenRebase) {
    init();
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
    put32(kA, 2);
    put32(kC, 2);
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 2u);
    uint32_t pages = 0;
    ASSERT_TRUE(rb_store_restore(s, 1, &pages, nullptr, true));
    EXPECT_EQ(pages, 2u);
    EXPECT_EQ(get32(kA), 0u);
    EXPECT_FALSE(shadow_matches());                         // still the frame-2 copies
    put32(kA, 3);                                           // re-simulated
    EXPECT_EQ(rb_store_commit(s, 0, nullptr, nullptr), 3u); // and the page of the live head written back
    EXPECT_TRUE(shadow_matches());
    EXPECT_EQ(s.state_hash, full_rehash());
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 0u);
    put32(kA, 4);
    ASSERT_EQ(rb_store_commit(s, 3, nullptr, nullptr), 1u);
    ASSERT_TRUE(rb_store_restore(s, 2, nullptr, nullptr, false));
    EXPECT_EQ(get32(kA), 3u);
}

// A frame that writes more pages than the ring holds ends the history there, with the shadow
// whole: restores across it fail cleanly, later frames still restore.
TEST_P(RbStoreWatch, AnOverflowingFrameEndsTheHistory) {
    init();
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
    put32(kA, 1);
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 1u);
    uint32_t pages = 0; // every kept page of regions 3 and 5: more than one frame may record
    for (uint32_t r : {3u, 5u})
        for (uint32_t p = RB_STATE_REGIONS[r].address;
             p - RB_STATE_REGIONS[r].address < RB_STATE_REGIONS[r].length; p += RB_PAGE) {
            mem[p + 8] = 1;
            pages += !rb_store_is_excluded(s, p);
        }
    ASSERT_GT(pages, RB_UNDO_FRAME_MAX);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rb_store_commit(s, 3, nullptr, nullptr), pages);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("undo ring full in one frame"), std::string::npos) << err;
    EXPECT_TRUE(shadow_matches());
    EXPECT_EQ(s.state_hash, full_rehash());
    EXPECT_FALSE(rb_store_can_restore(s, 1));
    EXPECT_FALSE(rb_store_can_restore(s, 2));
    EXPECT_FALSE(rb_store_restore(s, 2, nullptr, nullptr, false));
    EXPECT_EQ(get32(kA), 1u);
    put32(kA, 4);
    ASSERT_EQ(rb_store_commit(s, 4, nullptr, nullptr), 1u);
    ASSERT_TRUE(rb_store_restore(s, 3, nullptr, nullptr, false));
    EXPECT_EQ(get32(kA), 1u);
}

TEST_P(RbStoreWatch, WithoutCommitHashesTheHashesStayPut) {
    init();
    s.hash_on_commit = false;
    uint64_t h = s.state_hash, page = s.page_hash[kA >> 12];
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
    put32(kA, 1);
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 1u);
    ASSERT_TRUE(rb_store_restore(s, 1, nullptr, nullptr, false));
    EXPECT_EQ(s.state_hash, h);
    EXPECT_EQ(s.page_hash[kA >> 12], page);
}

// Pages SPU jobs filled whole leave the state while a fight is on, and come back when it ends;
// after a decided fight they stay in until a barrier.
TEST_P(RbStoreWatch, JobPagesDuringAndAfterAFight) {
    use_jobs = true;
    init();
    const uint32_t job_page = 0x40500000;
    put32(rb_tiers.phase_addr, RB_PHASE_FIGHT);
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 1u); // the phase word's own page
    EXPECT_TRUE(s.jobs_out);
    spu_job_set_active(1);
    spu_job_pages_mark(job_page, RB_PAGE);
    spu_job_set_active(0);
    EXPECT_EQ(rb_store_job_pages(s), 1u);
    mem[job_page] = 3;
    put32(kA, 3);
    EXPECT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 1u); // the job page is not recorded
    ASSERT_TRUE(rb_store_restore(s, 1, nullptr, nullptr, false));
    EXPECT_EQ(mem[job_page], 3);
    EXPECT_EQ(get32(kA), 0u);
    mem[rb_tiers.decided_addr] = 1; // decided: the fight is over
    testing::internal::CaptureStderr();
    rb_store_commit(s, 2, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the 1 job-filled pages are state again"), std::string::npos) << err;
    EXPECT_FALSE(s.jobs_out);
    EXPECT_TRUE(s.fight_decided_latch);
    EXPECT_TRUE(shadow_matches());
    mem[rb_tiers.decided_addr] = 0; // phase 17 undecided again: still no exclusion
    rb_store_commit(s, 3, nullptr, nullptr);
    EXPECT_FALSE(s.jobs_out);
    rb_store_barrier(s);
    EXPECT_FALSE(s.fight_decided_latch);
    rb_store_commit(s, 4, nullptr, nullptr);
    EXPECT_TRUE(s.jobs_out);
}

TEST_P(RbStoreWatch, ResetRebasesOnGuestMemory) {
    init();
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
    put32(kA, 1);
    rb_store_reset(s);
    EXPECT_EQ(s.newest_frame, 0u);
    EXPECT_FALSE(rb_store_can_restore(s, 0));
    EXPECT_TRUE(shadow_matches());
    EXPECT_EQ(s.state_hash, full_rehash());
}

// A GCM handler that keeps the hold: the store copies on without it and says so, a capsule gives
// up and leaves guest memory as it is.
TEST_P(RbStoreWatch, WithoutTheGcmHoldCopiesGoOnAndCapsulesGiveUp) {
    init();
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(cellGcm_pump_hold(1, RB_GCM_HOLD_MS), 1u); // as a running handler has it
    uint64_t failures = rb_gcm_hold_failures();
    put32(kA, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 1u);
    std::vector<uint8_t> c;
    EXPECT_FALSE(rb_store_capsule_save(s, &c));
    std::string err = testing::internal::GetCapturedStderr();
    cellGcm_pump_hold(0, 0);
    EXPECT_EQ(rb_gcm_hold_failures(), failures + 2);
    if (failures < RB_GCM_FAIL_LINES) { // the process says it the first five times
        EXPECT_NE(
            err.find(
                "[rb] state: a GCM handler did not return within 100 ms -- copying without holding it\n"),
            std::string::npos)
            << err;
    }
    EXPECT_NE(err.find("[rb] capsule: no save without the GCM hold\n"), std::string::npos) << err;
    EXPECT_TRUE(c.empty());
    EXPECT_TRUE(shadow_matches());
    ASSERT_TRUE(rb_store_restore(s, 1, nullptr, nullptr, false)); // the hold is free again
    EXPECT_EQ(get32(kA), 0u);
}

// QV_RB_RESTORE_DUMP: the first n restores each write their pages by 64 KB block.
TEST_P(RbStoreWatch, RestoreDumpLines) {
    RbStoreOptions o;
    o.restore_dump = 1;
    init(o);
    std::FILE* log = test_tmpfile();
    ASSERT_NE(log, nullptr);
    rb_log_set_file(log);
    ASSERT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
    for (uint32_t a : {0x10012000u, 0x10010000u, 0x10011000u, 0x10030000u, 0x40600000u})
        put32(a, 1);
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 5u);
    ASSERT_TRUE(rb_store_restore(s, 1, nullptr, nullptr, false));
    put32(kA, 2);
    ASSERT_EQ(rb_store_commit(s, 2, nullptr, nullptr), 1u);
    ASSERT_TRUE(rb_store_restore(s, 1, nullptr, nullptr, false)); // past the count: no line
    rb_log_set_file(nullptr);
    std::rewind(log);
    char text[512] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, log);
    std::fclose(log);
    EXPECT_EQ(std::string(text, n),
              "D restore to 1: 5 pages by 64 KB block: 10010000:3 10030000:1 40600000:1\n");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, RbStoreWatch,
                         testing::Values(RbMechanism{"best", HOST_WATCH_AUTO},
                                         RbMechanism{"fallback", HOST_WATCH_FALLBACK}),
                         rb_mechanism_name);

TEST(RbExclude, ParsesPairsAsThePartSays) {
    struct Case {
        const char* text;
        std::vector<RbRange> want;
    } const cases[] = {
        {"10000000:1800", {{0x10000000, 0x2000}}},
        {"10000000:1800,10000000:1800", {{0x10000000, 0x2000}}},
        {"10000000:10,,20000FF0:20", {{0x10000000, 0x1000}, {0x20000000, 0x2000}}},
        {"10000000;10", {}},
        {"10000000:", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<RbRange> got;
        testing::internal::CaptureStderr();
        rb_parse_exclude(c.text, &got);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(got.size(), c.want.size()) << c.text;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].address, c.want[i].address) << c.text;
            EXPECT_EQ(got[i].length, c.want[i].length) << c.text;
        }
        size_t lines = 0;
        for (size_t at = err.find("QV_RB_EXCLUDE"); at != std::string::npos;
             at = err.find("QV_RB_EXCLUDE", at + 1))
            lines++;
        EXPECT_EQ(lines, c.want.size()) << c.text;
    }
    testing::internal::CaptureStderr();
    std::vector<RbRange> one;
    rb_parse_exclude("10000000:1800", &one);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[rb] state: QV_RB_EXCLUDE 10000000+1800 left out of the rollback state\n");
}

// A block that cannot be had leaves the store off, with a line naming its size.
TEST(RbStoreInit, AFailedAllocationLeavesTheStoreOff) {
    rb_tiers_build(GAME_BUILD_US);
    static size_t refuse_at;
    struct Case {
        size_t bytes;
        const char* line;
    } const cases[] = {{8u * RB_GUEST_PAGES, "page hashes (8388608 bytes)"},
                       {RB_SHADOW_BYTES, "shadow (108658688 bytes)"},
                       {size_t{RB_UNDO_SLOTS} * RB_PAGE, "undo ring (100663296 bytes)"}};
    for (const Case& c : cases) {
        refuse_at = c.bytes;
        RbStoreOptions o;
        o.memory = rb_test_memory(HOST_WATCH_AUTO);
        o.use_job_bitmap = false;
        o.alloc = [](size_t bytes) -> void* {
            return bytes == refuse_at ? nullptr : ::operator new(bytes, std::nothrow);
        };
        o.release = [](void* p) { ::operator delete(p); };
        RbStore s;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rb_store_init(s, o));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_FALSE(s.initialised);
        EXPECT_EQ(s.shadow, nullptr);
        EXPECT_EQ(rb_store_commit(s, 1, nullptr, nullptr), 0u);
        EXPECT_FALSE(rb_store_restore(s, 0, nullptr, nullptr, false));
        rb_store_free(s);
    }
}

TEST(RbStoreStats, LinesAsThePartSays) {
    RbStore s;
    s.stats.commits = 2;
    s.stats.pages_committed = 10;
    s.stats.region_dirty[3] = 8;
    s.stats.fifo_dirty = 4;
    char line[512];
    rb_store_commit_stats(s, line, sizeof line);
    EXPECT_STREQ(
        line,
        "2 commits: 0.00 ms each (write watch 0.00, page copies 0.00), 5 pages each (0E000000 0, 0F800000 0, "
        "0FEF0000 0, 10000000 4, 10F00000 0, 40000000 0; of the heap: GCM FIFO 2, draw lists 0, render "
        "scratch 0)");
    s.stats.restores = 1;
    s.stats.restored_rest = 3;
    EXPECT_GT(rb_store_restore_stats(s, line, sizeof line), 0);
    EXPECT_STREQ(line, "1 restores: 3 pages each (draw lists 0, render scratch 0, the rest 3)");
}

} // namespace
