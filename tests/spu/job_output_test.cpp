/*
 * Checks what is recorded about a job's memory: a bitmap of the blocks its puts cover, a running
 * hash of those puts and a kept snapshot of its local store. Marks and hash updates count only
 * while a job is set active, so the tests switch that on and off around their calls. The snapshot
 * works apart from this: one call keeps a store, another publishes the id it answers to, and a
 * reader must name that id.
 */
#include <cstring>
#include <thread>

#include "spu/job_output.h"
#include "spu/mfc.h"
#include "spu_test_support.h"
#include "src/core/memory/vm.h"

namespace {

struct MarkRow {
    const char* name;
    uint32_t ea, size;
    uint32_t word;  // page index whose word is checked
    uint64_t bits;
};

// One bit stands for 64 bytes and one word for a 4 KB page. 128 bytes from offset 0x10 end at
// 0x90, so only the block from 0x40 to 0x7F is covered whole: bit 1, or 0x2. A put that starts
// below the range is dropped entirely, even where its end reaches into page 0.
const MarkRow kMarks[] = {
    {"128 bytes from 16 into the first page", 0x40000010, 128, 0, 0x2},
    {"64 bytes at the first page", 0x40000000, 64, 0, 0x1},
    {"a whole page", 0x40001000, 0x1000, 1, ~0ull},
    {"across a page boundary", 0x40002FC0, 0x80, 2, 1ull << 63},
    {"across a page boundary, the next page", 0x40002FC0, 0x80, 3, 0x1},
    {"clipped at the end", 0x45FFFFC0, 0x100, SPU_JOB_PAGE_COUNT - 1, 1ull << 63},
    {"below the tracked range", 0x3FFFFF00, 0x200, 0, 0},
    {"shorter than a block", 0x40004008, 0x40, 4, 0},
    {"at the top of the guest space", 0xFFFFFFC0, 0x40, SPU_JOB_PAGE_COUNT - 1, 0},
};

TEST(JobOutput, PutsMarkOnlyTheBlocksTheyCoverWhole) {
    spu_job_set_active(1);
    for (const MarkRow& row : kMarks) {
        SCOPED_TRACE(row.name);
        spu_job_pages_clear();
        spu_job_pages_mark(row.ea, row.size);
        EXPECT_EQ(spu_job_pages_bitmap(nullptr, nullptr)[row.word], row.bits);
    }
    spu_job_set_active(0);
    spu_job_pages_clear();
    spu_job_pages_mark(0x40000000, 0x1000);  // outside a job
    EXPECT_EQ(spu_job_pages_bitmap(nullptr, nullptr)[0], 0u);
    uint32_t base = 0, count = 0;
    spu_job_pages_bitmap(&base, &count);
    EXPECT_EQ(base, SPU_JOB_PAGES_BASE);
    EXPECT_EQ(count, 0x6000u);
}

// Xor first, then multiply, as in FNV-1a. Taking h as an argument lets the tests start from any
// seed.
uint64_t fnv_of(const uint8_t* bytes, int n, uint64_t h) {
    for (int i = 0; i < n; i++) h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

TEST(JobOutput, TheHashFoldsAddressSizeAndBytesLeastSignificantFirst) {
    const uint8_t data[] = {0x61, 0x62, 0x63};
    // A put of 3 bytes at address 0 as the hash takes it in: four address bytes, four size bytes,
    // then the data.
    const uint8_t folded[] = {0, 0, 0, 0, 3, 0, 0, 0, 0x61, 0x62, 0x63};
    spu_job_set_active(1);
    spu_job_hash_seed(0xCBF29CE484222325ull);
    spu_job_hash_put(0, data, 3);
    EXPECT_EQ(spu_job_hash_get(), fnv_of(folded, sizeof folded, 0xCBF29CE484222325ull));
    const uint8_t addr_bytes[] = {0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0, 0x61};
    spu_job_hash_seed(7);
    spu_job_hash_put(0x12345678, data, 1);
    EXPECT_EQ(spu_job_hash_get(), fnv_of(addr_bytes, sizeof addr_bytes, 7));
    spu_job_set_active(0);
    spu_job_hash_put(0, data, 3);  // outside a job: unchanged
    EXPECT_EQ(spu_job_hash_get(), fnv_of(addr_bytes, sizeof addr_bytes, 7));
}

TEST(JobOutput, AJobsDmaPutsAreMarkedAndHashedEvenWhenRefused) {
    test_guest_memory();
    TestSpu spu;
    spu_job_pages_enable(1);
    spu_job_hash_enable(1);
    spu_job_set_active(1);
    spu_job_pages_clear();
    spu_job_hash_seed(1);
    std::memset(spu->ls + 0x100, 0x42, 0x80);
    EXPECT_EQ(mfc_dma_transfer(spu.get(), 0x100, 0x40010000, 0x80, MFC_PUT), 0);
    // 0x40010000 lies 0x10 pages above the base, and 0x80 bytes fill the first two blocks of that
    // page, hence 0x3.
    EXPECT_EQ(spu_job_pages_bitmap(nullptr, nullptr)[0x10], 0x3u);
    EXPECT_NE(spu_job_hash_get(), 1u);
    uint64_t h = spu_job_hash_get();
    mfc_dma_transfer(spu.get(), 0x104, 0x40020000, 0x40, MFC_PUT);  // misaligned: refused, marked, not hashed
    EXPECT_EQ(spu_job_pages_bitmap(nullptr, nullptr)[0x20], 0x1u);
    EXPECT_EQ(spu_job_hash_get(), h);
    spu_job_set_active(0);
    spu_job_pages_enable(0);
    spu_job_hash_enable(0);
}

TEST(JobOutput, TheSnapshotIsCopiedOutOnlyForThePublishedId) {
    std::vector<uint8_t> ls(SPU_LS_SIZE, 0x11);
    ls[0x3FFFF] = 0x22;
    uint8_t out[4] = {};
    // Whatever an earlier job left kept is put back at the end.
    const uint8_t* before = spu_job_ls_snapshot_keep(nullptr);
    spu_job_ls_snapshot_publish(5);
    EXPECT_FALSE(spu_job_ls_snapshot_for(5, 0, out, 1));  // none kept
    spu_job_ls_snapshot_publish(0);
    EXPECT_EQ(spu_job_ls_snapshot_keep(ls.data()), nullptr);
    EXPECT_FALSE(spu_job_ls_snapshot_for(0, 0, out, 1));  // id 0 never answers
    spu_job_ls_snapshot_publish(5);
    EXPECT_FALSE(spu_job_ls_snapshot_for(6, 0, out, 1));
    EXPECT_TRUE(spu_job_ls_snapshot_for(5, 0x3FFFF, out, 1));
    EXPECT_EQ(out[0], 0x22);
    EXPECT_FALSE(spu_job_ls_snapshot_for(5, 0x3FFFF, out, 2));  // past the store
    // Offset plus size wraps to 1 in 32 bits, so a plain sum would look in range; the read must
    // still be refused.
    EXPECT_FALSE(spu_job_ls_snapshot_for(5, 0xFFFFFFFF, out, 2));
    // A writer and a reader at once: the reader sees one whole snapshot or the other.
    std::vector<uint8_t> other(SPU_LS_SIZE, 0x33);
    std::thread writer([&] {
        for (int i = 0; i < 50; i++) {
            const uint8_t* mine = i % 2 ? ls.data() : other.data();
            // Each call hands back the store the one before kept.
            EXPECT_EQ(spu_job_ls_snapshot_keep(mine), i % 2 ? other.data() : ls.data());
        }
    });
    std::vector<uint8_t> seen(SPU_LS_SIZE);
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(spu_job_ls_snapshot_for(5, 0, seen.data(), SPU_LS_SIZE));
        // Each store holds a single value at these two distant offsets, so a copy mixed from both
        // would show 0x11 beside 0x33.
        EXPECT_EQ(seen[0x1000], seen[0x20000]);
    }
    writer.join();
    // The kept pointer leads into this test's own vectors, so it must be replaced before they are
    // destroyed. The writer's last round, 49, is odd and so kept ls.
    EXPECT_EQ(spu_job_ls_snapshot_keep(before), ls.data());
}

TEST(JobOutput, TheSnapshotSwitchIsPerThread) {
    EXPECT_EQ(spu_job_ls_snapshot_enabled(), 1);
    EXPECT_EQ(spu_job_ls_snapshot_enable(0), 1);
    EXPECT_EQ(spu_job_ls_snapshot_enabled(), 0);
    // Started while the switch is off in this thread, the new one still finds it on.
    std::thread([] { EXPECT_EQ(spu_job_ls_snapshot_enabled(), 1); }).join();
    EXPECT_EQ(spu_job_ls_snapshot_enable(1), 0);
    EXPECT_EQ(spu_job_ls_snapshot_enabled(), 1);
}

} // namespace
