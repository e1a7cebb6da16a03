// Resync keeps the references and flips among the words it skips, lands on SPU-written commands,
// and the SPU put hook records those.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "gcm_test_support.h"
#include "rsx/fifo_resync.h"
#include "rsx/gcm_refs.h"
#include "spu/mfc.h"

namespace {

// Gives each case the same start: no commands in the first 64 KB, no flip pending or held, display
// buffer 0 and no reference waiting. The cases compare absolute values of these, so one left over
// from an earlier turn of a loop would change the result.
void resync_fresh() {
    gcm_test_fresh();
    fifo_test_reset();
    // Words of an earlier case would otherwise be decoded by the next resync; 0x10000 bytes cover
    // the targets near 0x1000 used below.
    std::memset(vm_base + TEST_IO_AREA, 0, 0x10000);
    GcmState& g = gcm_state;
    g.flip_pending.set(0);
    g.flip_held.set(0);
    g.current_display_buffer.set(0);
    std::lock_guard<std::mutex> hold(g.ref_lock);
    // Moving the read index up to the write index empties the ring; the indexes run on and are
    // reduced modulo GCM_REF_RING only when a slot is accessed.
    g.ref_read = g.ref_write;
}

// Copies the waiting references, oldest first, without consuming them. The loop compares with !=
// and not <, so it also ends correctly when the 32-bit index wraps.
std::vector<uint32_t> waiting_refs() {
    std::lock_guard<std::mutex> hold(gcm_state.ref_lock);
    std::vector<uint32_t> out;
    for (uint32_t c = gcm_state.ref_read; c != gcm_state.ref_write; c++)
        out.push_back(gcm_state.ref_ring[c % GCM_REF_RING]);
    return out;
}

struct ResyncFlipCase {
    const char* name;
    int32_t queued; // queued_flips before
    int32_t queued_after;
    uint32_t held;
};

// Two flips are skipped, yet the queue count drops by only one: 2 becomes 1 and 1 becomes 0, while
// 0 stays 0. The walker is held afterwards only in the case that still has a flip queued.
TEST(FifoResync, TwoSkippedFlipsAreCountedAndTheLastIsMadePending) {
    const ResyncFlipCase cases[] = {
        {"both queued", 2, 1, 1},
        {"one queued", 1, 0, 0},
        {"none queued", 0, 0, 0},
    };
    for (const ResyncFlipCase& c : cases) {
        resync_fresh();
        FifoWriter f;
        f.method(RSX_TRANSFORM_PROGRAM, {1});
        // The low bits carry the buffer number. Using 2 and then 5 lets the expected buffer 5 tell
        // the last flip from the first.
        f.word(FIFO_QUEUED_FLIP | 2);
        f.word(FIFO_QUEUED_FLIP | 5);
        f.method(RSX_TRANSFORM_PROGRAM, {2});
        gcm_state.queued_flips.set(c.queued);
        // These counters are compared as differences, so the test does not depend on where they
        // stood before.
        uint32_t seq = gcm_state.lat_walk_seq.get(), requests = gcm_state.flip_request_count.get();
        testing::internal::CaptureStdout();
        gcm_fifo_resync("stuck-get", f.at);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(gcm_state.lat_walk_seq.get() - seq, 2u) << c.name;
        EXPECT_EQ(gcm_state.flip_request_count.get() - requests, 2u) << c.name;
        EXPECT_EQ(gcm_state.queued_flips.get(), c.queued_after) << c.name;
        EXPECT_EQ(gcm_state.current_display_buffer.get(), 5u) << c.name;
        EXPECT_EQ(gcm_state.flip_pending.get(), 1u) << c.name;
        EXPECT_EQ(gcm_state.flip_held.get(), c.held) << c.name;
        EXPECT_EQ(gcm_state.walker_get.get(), f.at) << c.name;
    }
}

// In a process of its own: the rescue line has a per-process cap that other tests use up.
TEST(FifoResync, SkippedReferencesAreKeptInOrder) {
    RUN_ISOLATED({}, [] {
        resync_fresh();
        FifoWriter f;
        f.method(RSX_SET_REFERENCE, {11});
        // A command that is no reference lies between the two, so a count of 2 and the list {11,
        // 12} show that other arguments are not mistaken for references.
        f.method(RSX_TRANSFORM_PROGRAM, {0x1234});
        f.method(RSX_SET_REFERENCE, {12});
        testing::internal::CaptureStdout();
        gcm_fifo_resync("circling", f.at);
        ISO_CHECK(testing::internal::GetCapturedStdout().find("resync rescued 2 fence(s)") !=
                  std::string::npos);
        ISO_CHECK(waiting_refs() == (std::vector<uint32_t>{11, 12}));
        return true;
    });
}

// Skipped words on a page with no IO mapping are passed over, not read.
TEST(FifoResync, UnmappedPagesOfTheSkippedRangeAreNotRead) {
    resync_fresh();
    cellGcm_syscall_set_fifo(0, TEST_IO_SIZE - 8);
    // Header and argument fill the last two mapped words. Reference 7 must be kept although the
    // three pages from there to the target cannot be read.
    vm_write32(TEST_IO_AREA + TEST_IO_SIZE - 8, fifo_header(RSX_SET_REFERENCE, 1));
    vm_write32(TEST_IO_AREA + TEST_IO_SIZE - 4, 7);
    testing::internal::CaptureStdout();
    gcm_fifo_resync("unmapped-JUMP", TEST_IO_SIZE + 3 * GCM_PAGE_SIZE);
    testing::internal::GetCapturedStdout();
    std::vector<uint32_t> want = {7};
    EXPECT_EQ(waiting_refs(), want);
    EXPECT_EQ(gcm_state.walker_get.get(), TEST_IO_SIZE + 3 * GCM_PAGE_SIZE);
}

// The hook takes guest addresses and the ring keeps IO ranges with an exclusive end: 0x40000 bytes
// at TEST_IO_AREA + 0x100 become {0x100, 0x40100}. 0x40000 is the largest size recorded.
TEST(FifoResync, TheSpuPutHookRecordsIoRanges) {
    struct Put {
        uint32_t ea, size;
    };
    struct Case {
        const char* name;
        std::vector<Put> puts;
        std::vector<GcmIoRange> want; // from the first entry on
    } cases[] = {
        {"0x40001 bytes are not recorded", {{TEST_IO_AREA, 0x40001}}, {}},
        {"size 0", {{TEST_IO_AREA, 0}}, {}},
        {"0x40000 bytes are", {{TEST_IO_AREA + 0x100, 0x40000}}, {{0x100, 0x40100}}},
        {"a continuation extends",
         {{TEST_IO_AREA + 0x100, 0x100}, {TEST_IO_AREA + 0x200, 0x100}},
         {{0x100, 0x300}}},
        {"a gap starts a new range",
         {{TEST_IO_AREA + 0x100, 0x100}, {TEST_IO_AREA + 0x400, 0x10}},
         {{0x100, 0x200}, {0x400, 0x410}}},
        {"not IO-mapped", {{0x0F000000, 0x100}}, {}},
        {"runs past the mapping", {{TEST_IO_AREA + TEST_IO_SIZE - 0x10, 0x20}}, {}},
        {"at the top of memory", {{0xFFFFFFF0, 0x40000}}, {}},
    };
    for (const Case& c : cases) {
        resync_fresh();
        ASSERT_EQ(mfc_put_notify_hook, gcm_spu_dma_put_hook) << "Init installs the MFC engine's hook";
        for (const Put& p : c.puts)
            mfc_put_notify_hook(p.ea, p.size);
        std::shared_lock<std::shared_mutex> hold(gcm_state.spu_dma_lock);
        for (uint32_t i = 0; i < GCM_SPU_DMA_RING; i++) {
            // Entries past the expected ones must equal an empty range, so a put that should be
            // ignored fails the case if it leaves anything in the ring.
            GcmIoRange want = i < c.want.size() ? c.want[i] : GcmIoRange{};
            EXPECT_EQ(gcm_state.spu_dma[i].begin, want.begin) << c.name << " entry " << i;
            EXPECT_EQ(gcm_state.spu_dma[i].end, want.end) << c.name << " entry " << i;
        }
    }
}

// The range begins at 0x800 and the target is 0x1000. An end at 0xFC0, 64 bytes below, still
// counts as just below and the walker lands on 0x800; an end at 0xFBC, one word lower, does not.
TEST(FifoResync, ResyncLandsOnAnSpuRangeEndingJustBelowTheTarget) {
    struct Case {
        const char* name;
        uint32_t range_end;
        uint32_t landing;
    } cases[] = {
        {"64 bytes below", 0x1000 - 64, 0x800},
        {"68 bytes below", 0x1000 - 68, 0x1000},
        {"at the target", 0x1000, 0x800},
    };
    for (const Case& c : cases) {
        resync_fresh();
        gcm_spu_dma_put_hook(TEST_IO_AREA + 0x800, c.range_end - 0x800);
        testing::internal::CaptureStdout();
        gcm_fifo_resync("stuck-get", 0x1000);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(gcm_state.walker_get.get(), c.landing) << c.name;
    }
}

// The header is at 0 and its data at 4 and 8, so the word marked at 8 is 2. Three calls give two
// dumps, the cap, and a process of its own keeps other tests from using it up. The pass before
// them supplies the step at 0 that the dump lists.
TEST(FifoResync, TheDiagnosticDumpMarksTheBadWord) {
    RUN_ISOLATED({}, [] {
        resync_fresh();
        FifoWriter f;
        f.method(RSX_TRANSFORM_PROGRAM, {1, 2});
        f.put();
        fifo_pass();
        testing::internal::CaptureStdout();
        gcm_fifo_diag(8);
        gcm_fifo_diag(8);
        gcm_fifo_diag(8);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "<-- bad word") == 2);
        ISO_CHECK(out.find("[FIFODUMP]  +0 io=00000008 w=00000002   <-- bad word") != std::string::npos);
        ISO_CHECK(out.find("[FIFOSTEP] io=00000000") != std::string::npos);
        return true;
    });
}

} // namespace
