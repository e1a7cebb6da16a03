// References published one at a time, the kick of a polling guest and the ring recycle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "gcm_test_support.h"
#include "host/kick_wait.h"
#include "rsx/gcm_kick.h"
#include "rsx/gcm_refs.h"
#include "rsx/gcm_services.h"
#include "src/kernel/lv2_time.h"

namespace {

constexpr uint32_t kRefsRingBytes = 0x100000;

uint32_t ref_word() {
    return inject_word(GCM_CONTROL_REF);
}

void refs_fresh() {
    gcm_test_fresh();
    fifo_test_reset();
    std::lock_guard<std::mutex> hold(gcm_state.ref_lock);
    gcm_state.ref_read = gcm_state.ref_write;
}

bool kicked() {
    return host_event_wait(cellGcm_fifo_kick_event(), 0);
}

TEST(GcmRefs, ReferencesOfOnePassAppearOnePerPassOrPollInOrder) {
    refs_fresh();
    FifoWriter f;
    for (uint32_t v = 1; v <= 5; v++)
        f.method(RSX_SET_REFERENCE, {v});
    f.put();
    fifo_pass();
    EXPECT_EQ(ref_word(), 1u) << "the pass that met them publishes the first";
    for (uint32_t want = 2; want <= 5; want++) {
        if (want % 2) {
            fifo_pass();
        } else {
            int64_t start = lv2_qpc_now();
            while (ref_word() != want) {
                cellGcm_ref_on_poll();
                ASSERT_LT(lv2_qpc_now() - start, lv2_qpc_frequency() * 10) << "no publication by polling";
            }
        }
        EXPECT_EQ(ref_word(), want);
    }
    fifo_pass();
    EXPECT_EQ(ref_word(), 5u) << "nothing left: the word stays";
}

// The overflow report is capped per process: the case reads it in a process of its own.
TEST(GcmRefs, AFullRingKeepsTheNewest4096) {
    RUN_ISOLATED({}, [] {
        refs_fresh();
        testing::internal::CaptureStdout();
        for (uint32_t v = 0; v < GCM_REF_RING + 1; v++)
            gcm_fence_push(v, 0);
        ISO_CHECK(count_lines_with(testing::internal::GetCapturedStdout(), "fence queue overflow") == 1);
        std::lock_guard<std::mutex> hold(gcm_state.ref_lock);
        ISO_CHECK(gcm_state.ref_write - gcm_state.ref_read == GCM_REF_RING);
        gcm_publish_ref();
        ISO_CHECK(ref_word() == 1u); // value 0 was dropped
        return true;
    });
}

// A guest spinning on the ref word publishes at most one value per 200 us, however fast it reads.
TEST(GcmRefs, PollsPublishAtMostEvery200Microseconds) {
    refs_fresh();
    for (uint32_t v = 0; v < GCM_REF_RING; v++)
        gcm_fence_push(v, 0);
    uint64_t before = gcm_publish_ref_count.load();
    int64_t start = lv2_qpc_now();
    for (int i = 0; i < 20000; i++)
        cellGcm_ref_on_poll();
    int64_t elapsed = lv2_qpc_now() - start;
    uint64_t published = gcm_publish_ref_count.load() - before;
    EXPECT_GE(published, 1u);
    EXPECT_LE(published, static_cast<uint64_t>(elapsed / (lv2_qpc_frequency() / 5000)) + 1);
}

// With nothing left to publish, a poll kicks the ticker only while the walker has work.
TEST(GcmRefs, APollKicksOnlyWhileTheWalkerHasWork) {
    refs_fresh();
    struct Case {
        const char* name;
        uint32_t put;
        bool held, kick;
    } cases[] = {
        {"drained", 0, false, false},
        {"work waiting", 0x40, false, true},
        {"work behind a held flip", 0x40, true, false},
    };
    for (const Case& c : cases) {
        FifoWriter::put_at(c.put);
        gcm_state.flip_held.set(c.held);
        kicked();
        // Polls until one of them has had its turn (200 us apart), then looks once.
        uint64_t published = gcm_publish_ref_count.load();
        gcm_fence_push(1, 0);
        ASSERT_SOON((cellGcm_ref_on_poll(), gcm_publish_ref_count.load() != published));
        ASSERT_SOON((cellGcm_ref_on_poll(), c.kick ? kicked() : true));
        if (!c.kick) {
            for (int i = 0; i < 1000; i++)
                cellGcm_ref_on_poll();
            EXPECT_FALSE(kicked()) << c.name;
        }
    }
    gcm_state.flip_held.set(0);
}

struct RecycleRing {
    uint32_t begin = TEST_IO_AREA, current = TEST_IO_AREA + 0x800;
    void set() {
        vm_write32(TEST_CONTEXT + GCM_CTX_BEGIN, begin);
        vm_write32(TEST_CONTEXT + GCM_CTX_END, TEST_IO_AREA + kRefsRingBytes - 4);
        vm_write32(TEST_CONTEXT + GCM_CTX_CURRENT, current);
    }
};

// The guest thread wraps its ring and waits; the ticker's walk reaches the start and releases it.
bool recycle_with_a_ticker() {
    refs_fresh();
    cellGcm_syscall_set_fifo(0x800, 0x800);
    fifo_pass();
    RecycleRing ring;
    ring.set();
    std::atomic<bool> done{false};
    std::thread guest([&] {
        cellGcm_fifo_recycle(TEST_CONTEXT);
        done.store(true);
    });
    while (!done.load())
        fifo_pass();
    guest.join();
    return guest_word(ring.current) == fifo_jump(0) && inject_word(GCM_CONTROL_PUT) == 0 &&
           guest_word(TEST_CONTEXT + GCM_CTX_CURRENT) == ring.begin && gcm_state.walker_get.get() == 0 &&
           gcm_state.walked_get_ea.get() == ring.begin;
}

TEST(GcmRefs, TheRecycleWrapsTheRingAndWaitsForTheWalkerInBothModes) {
    EXPECT_TRUE(recycle_with_a_ticker());
    RUN_ISOLATED(({{"PS3_GCM_RECYCLE_WAKE", "0"}}), [] { return recycle_with_a_ticker(); });
    RUN_ISOLATED_MATCHING(({{"PS3_GCM_RECYCLE_WAKE", "2"}}), "",
                          [] { return recycle_with_a_ticker() && recycle_with_a_ticker(); });
}

TEST(GcmRefs, ARecycleWithNothingToWrapDoesNothing) {
    refs_fresh();
    struct Case {
        const char* name;
        uint32_t context, begin, current;
    } cases[] = {
        {"current at begin", TEST_CONTEXT, TEST_IO_AREA, TEST_IO_AREA},
        {"current below begin", TEST_CONTEXT, TEST_IO_AREA + 0x100, TEST_IO_AREA},
        {"context 0", 0, TEST_IO_AREA, TEST_IO_AREA + 0x100},
        {"context at the top of memory", 0xFFFFFFFC, TEST_IO_AREA, TEST_IO_AREA + 0x100},
        {"current at the top of memory", TEST_CONTEXT, TEST_IO_AREA, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        vm_write32(TEST_CONTEXT + GCM_CTX_BEGIN, c.begin);
        vm_write32(TEST_CONTEXT + GCM_CTX_CURRENT, c.current);
        FifoWriter::put_at(0x40);
        cellGcm_fifo_recycle(c.context);
        EXPECT_EQ(inject_word(GCM_CONTROL_PUT), 0x40u) << c.name;
        EXPECT_EQ(guest_word(TEST_CONTEXT + GCM_CTX_CURRENT), c.current) << c.name;
    }
}

// A walker blocked on an acquire far from the ring's start does not hold the guest thread.
TEST(GcmRefs, ARecycleDoesNotWaitForAWalkerBlockedElsewhere) {
    refs_fresh();
    RecycleRing ring;
    ring.set();
    cellGcm_syscall_set_fifo(0x30000, 0x30000);
    gcm_state.pending_acquire_addr.set(gcm_inject(0x40));
    cellGcm_fifo_recycle(TEST_CONTEXT);
    EXPECT_EQ(guest_word(TEST_CONTEXT + GCM_CTX_CURRENT), ring.begin);
    gcm_state.pending_acquire_addr.set(0);
}

} // namespace
