// Flips and display buffers: the queued flip through walker and ticker, flips made at once, the
// ring-end wraps and the waits for a flip.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "gcm_test_support.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_services.h"
#include "rsx/gcm_tables.h"
#include "src/kernel/lv2_time.h"

namespace {

constexpr uint32_t kRingBytes = 0x100000;
// The last word of the ring area, and the end address stored in the context record.
constexpr uint32_t kRingEnd = TEST_IO_AREA + kRingBytes - 4;
constexpr uint32_t kWalkerIn = 0x20000; // the walker this far past the ring's start may wrap it
constexpr uint32_t kSlack = 4096;

// The title's context record over the IO area, its current word at `cur`, and display buffers
// 0 and 1 set.
void flip_fresh(uint32_t cur = TEST_IO_AREA, uint32_t walker_get = 0) {
    // Puts the flip state, the ring and the walker at a known start. The ring is zeroed, so any
    // word found there later was put there by the call under test. The function returns void
    // because ASSERT macros leave only the function they stand in; a failure here does not stop
    // the calling test.
    gcm_test_fresh();
    fifo_test_reset(walker_get);
    std::memset(vm_base + TEST_IO_AREA, 0, kRingBytes);
    vm_write32(TEST_CONTEXT + GCM_CTX_BEGIN, TEST_IO_AREA);
    vm_write32(TEST_CONTEXT + GCM_CTX_END, kRingEnd);
    vm_write32(TEST_CONTEXT + GCM_CTX_CURRENT, cur);
    gcm_state.flip_opd.set(0);
    gcm_state.pump_flags.set(0);
    gcm_state.flip_pending.set(0);
    ASSERT_EQ(cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720), GCM_OK);
    ASSERT_EQ(cellGcmSetDisplayBuffer(1, 0x400000, 5120, 1280, 720), GCM_OK);
}

uint32_t current_word() {
    return guest_word(TEST_CONTEXT + GCM_CTX_CURRENT);
}

// Follows one flip through its whole life. The library call writes a ring word and leaves the
// status WAITING; the walker pass makes the flip and holds it; taking the pending word and
// presenting releases it; the next tick raises the pump flag, and the pump sets DONE. Each step
// checks that the following one has not happened early.
TEST(GcmFlip, AQueuedFlipGoesThroughWalkerTickerAndPumpInOrder) {
    flip_fresh();
    GcmState& g = gcm_state;
    ASSERT_EQ(cellGcmSetFlip(TEST_CONTEXT, 1), GCM_OK);
    EXPECT_EQ(guest_word(TEST_IO_AREA), FIFO_QUEUED_FLIP | 1);
    EXPECT_EQ(g.queued_flips.get(), 1);
    EXPECT_EQ(inject_word(GCM_CONTROL_PUT), 4u);
    EXPECT_EQ(g.flip_status.get(), GCM_FLIP_WAITING);
    EXPECT_EQ(g.flip_pending.get(), 0u) << "a queued flip is the walker's to make";

    fifo_pass();
    EXPECT_EQ(g.current_display_buffer.get(), 1u);
    EXPECT_EQ(g.flip_held.get(), 1u);
    cellGcmTickFlip();
    EXPECT_EQ(g.pump_flags.get(), 0u) << "no completion while the flip is still queued";

    // Taking the pending word also clears it, so the second call gets 0.
    EXPECT_EQ(cellGcm_take_flip_pending(), 1u);
    EXPECT_EQ(cellGcm_take_flip_pending(), 0u);
    // The result is the number of flips still queued. This call releases the held flip and brings
    // the count from 1 to 0.
    EXPECT_EQ(cellGcm_flip_presented(), 0);
    EXPECT_EQ(g.flip_held.get(), 0u);
    EXPECT_EQ(cellGcm_flip_presented(), 0) << "nothing held: nothing taken";
    cellGcmTickFlip();
    EXPECT_EQ(g.pump_flags.get(), GCM_PUMP_FLIP);
    gcm_pump_handlers();
    EXPECT_EQ(g.flip_status.get(), GCM_FLIP_DONE) << "the next library call's pump completes it";
    EXPECT_EQ(g.pump_flags.get(), 0u);
}

// Refused flips change nothing; flips made at once set the pending word themselves.
TEST(GcmFlip, FlipsMadeAtOnceAndRefusedOnes) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below must not capture anything.
        uint32_t (*flip)();
        // For a refused flip these are the values flip_fresh leaves. Prepare is the odd one out:
        // it counts as a request but touches neither the status nor the pending word.
        uint32_t result, status, pending, request_delta;
    } cases[] = {
        {"unset buffer 3", [] { return cellGcmSetFlip(TEST_CONTEXT, 3); }, GCM_ERROR_INVALID_VALUE, 0, 0, 0},
        {"id 8", [] { return cellGcmSetFlipCommand(8); }, GCM_ERROR_INVALID_VALUE, 0, 0, 0},
        {"id 0xFFFFFFFF", [] { return cellGcmSetFlipImmediate(0xFFFFFFFF); }, GCM_ERROR_INVALID_VALUE, 0, 0,
         0},
        {"label 256", [] { return cellGcmSetFlipCommandWithWaitLabel(0, 256, 5); }, GCM_ERROR_INVALID_VALUE,
         0, 0, 0},
        {"other context", [] { return cellGcmSetFlip(TEST_CONTEXT + 16, 1); }, GCM_OK, 1, 1, 1},
        {"context 0", [] { return cellGcmSetFlip(0, 0); }, GCM_OK, 1, 1, 1},
        {"command", [] { return cellGcmSetFlipCommand(1); }, GCM_OK, 1, 1, 1},
        {"label 255", [] { return cellGcmSetFlipCommandWithWaitLabel(1, 255, 5); }, GCM_OK, 1, 1, 1},
        {"prepare", [] { return cellGcmSetPrepareFlip(TEST_CONTEXT, 1); }, GCM_OK, 0, 0, 1},
        {"prepare unset", [] { return cellGcmSetPrepareFlip(TEST_CONTEXT, 5); }, GCM_ERROR_INVALID_VALUE, 0,
         0, 0},
    };
    for (const Case& c : cases) {
        flip_fresh();
        // The request count is compared as a difference, so a count carried over from earlier
        // cases does no harm.
        uint32_t requests = cellGcm_flip_request_count();
        EXPECT_EQ(c.flip(), c.result) << c.name;
        EXPECT_EQ(gcm_state.flip_status.get(), c.status) << c.name;
        EXPECT_EQ(gcm_state.flip_pending.get(), c.pending) << c.name;
        EXPECT_EQ(cellGcm_flip_request_count() - requests, c.request_delta) << c.name;
        EXPECT_EQ(gcm_state.queued_flips.get(), 0) << c.name;
        EXPECT_EQ(guest_word(TEST_IO_AREA), 0u) << c.name << ": nothing in the ring";
    }
    // Written by the accepted label 255 case. Two more cases have run flip_fresh since, and the
    // label is expected to outlive that.
    EXPECT_EQ(guest_word(cellGcmGetLabelAddress(255)), 5u);
}

TEST(GcmFlip, WithVsyncFlipsOffSetFlipIsSetFlipCommand) {
    // Set for the isolated process alone, so the other tests keep queued flips. With nothing
    // queued, the first tick already raises the pump flag.
    RUN_ISOLATED(({{"PS3_GCM_VSYNC_FLIP", "0"}}), [] {
        flip_fresh();
        ISO_CHECK(cellGcmSetFlip(TEST_CONTEXT, 1) == GCM_OK);
        ISO_CHECK(guest_word(TEST_IO_AREA) == 0);
        ISO_CHECK(gcm_state.flip_pending.get() == 1);
        ISO_CHECK(gcm_state.queued_flips.get() == 0);
        cellGcmTickFlip();
        ISO_CHECK(gcm_state.pump_flags.get() == GCM_PUMP_FLIP);
        return true;
    });
}

// A flip the walker never reaches is completed after 60 vblanks; a held one is never.
TEST(GcmFlip, AQueuedFlipTheWalkerNeverReachesIsCompletedAtTheSixtiethVblank) {
    flip_fresh();
    testing::internal::CaptureStdout();
    ASSERT_EQ(cellGcmSetFlip(TEST_CONTEXT, 0), GCM_OK);
    // No fifo_pass runs here, so the flip stays in the ring. The count is 1 through tick 59 and
    // drops to 0 on tick 60.
    for (int vblank = 1; vblank <= 60; vblank++) {
        cellGcmTickFlip();
        ASSERT_EQ(gcm_state.queued_flips.get(), vblank < 60 ? 1 : 0) << vblank;
    }
    EXPECT_EQ(gcm_state.pump_flags.get(), GCM_PUMP_FLIP);
    EXPECT_EQ(count_lines_with(testing::internal::GetCapturedStdout(), "never reached by the FIFO walker"),
              1);

    // Sets up by hand a flip the walker has reached but nobody has presented; 61 ticks go past the
    // limit and must leave it queued.
    gcm_state.queued_flips.set(1);
    gcm_state.flip_held.set(1);
    for (int vblank = 1; vblank <= 61; vblank++)
        cellGcmTickFlip();
    EXPECT_EQ(gcm_state.queued_flips.get(), 1);
}

// One starting position of writer and walker, with the words expected in the ring afterwards. When
// placed is false, the call must return 0 and leave the current word where it was.
struct RingCase {
    const char* name;
    uint32_t cur;        // the context's current word
    uint32_t walker_get; // IO offset of the walker
    bool placed;
    uint32_t flip_at, jump_at; // guest addresses, 0 = none
    uint32_t current_after;
};

// Calls the ring placement directly, so a refusal shows as 0 instead of turning into a flip made
// at once.
void check_ring_case(const RingCase& c) {
    flip_fresh(c.cur, c.walker_get);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gcm_queue_flip_in_ring(TEST_CONTEXT, 1), c.placed ? 1u : 0u) << c.name;
    testing::internal::GetCapturedStdout();
    if (c.flip_at) {
        EXPECT_EQ(guest_word(c.flip_at), FIFO_QUEUED_FLIP | 1) << c.name;
    }
    if (c.jump_at) {
        // The ring begins at IO offset 0, so the wrap is a jump to 0.
        EXPECT_EQ(guest_word(c.jump_at), fifo_jump(0)) << c.name;
    }
    // An address in the null page is not read back.
    if (!c.placed && c.cur >= VM_NULL_PAGE_END) {
        EXPECT_EQ(guest_word(c.cur), 0u) << c.name;
    }
    EXPECT_EQ(current_word(), c.current_after) << c.name;
    EXPECT_EQ(gcm_state.queued_flips.get(), c.placed ? 1 : 0) << c.name;
}

TEST(GcmFlip, NearTheRingsEndTheFlipWrapsTheRingOrIsMadeAtOnce) {
    // The distances to the end choose the branch: early is 0x2000 bytes away, near is 0x100, and
    // last leaves room for a single word.
    const uint32_t far = TEST_IO_AREA + 0x100, early = kRingEnd - 0x2000, near = kRingEnd - 0x100,
                   last = kRingEnd - 4;
    // A wrap needs the walker well past the start, or the restarted writer would soon reach words
    // still to be read. With the walker at 0x100, the early position therefore goes on without
    // wrapping and the near one is refused. At the last word only the jump fits, so the flip
    // becomes the first word at begin and current ends at begin + 4.
    const RingCase cases[] = {
        {"room, far from the end", far, kWalkerIn, true, far, 0, far + 4},
        {"room, walker past the start: early wrap", early, kWalkerIn, true, early, early + 4, TEST_IO_AREA},
        {"room, walker near the start: no wrap", early, 0x100, true, early, 0, early + 4},
        {"near the end: in place, then wrapped", near, kWalkerIn, true, near, near + 4, TEST_IO_AREA},
        {"last word: jump there, flip at begin", last, kWalkerIn, true, TEST_IO_AREA, last, TEST_IO_AREA + 4},
        {"near the end, walker near the start", near, 0x100, false, 0, 0, near},
        {"past the end", kRingEnd + 8, kWalkerIn, false, 0, 0, kRingEnd + 8},
        {"below begin", TEST_IO_AREA - 0x1000, kWalkerIn, true, TEST_IO_AREA - 0x1000, 0,
         TEST_IO_AREA - 0xFFC},
        {"current in the null page", 0x100, kWalkerIn, false, 0, 0, 0x100},
    };
    for (const RingCase& c : cases)
        check_ring_case(c);
}

TEST(GcmFlip, TheRingSwitchesMoveTheWrap) {
    // With a slack of 16 bytes, a position 0x100 from the end counts as plain room, so the flip
    // fits even with the walker near the start.
    RUN_ISOLATED(({{"PS3_GCM_TEST_RING_SLACK", "16"}}), [] {
        check_ring_case({"slack 16: near the end is room", kRingEnd - 0x100, 0x100, true, kRingEnd - 0x100, 0,
                         kRingEnd - 0xFC});
        // EXPECT failures do not change the lambda's result by themselves, so they are turned into
        // its return value here.
        return !testing::Test::HasFailure();
    });
    // 15 is rejected, so the outcome is the refusal that the default slack gives at this position.
    RUN_ISOLATED(({{"PS3_GCM_TEST_RING_SLACK", "15"}}), [] {
        check_ring_case({"slack 15 is ignored", kRingEnd - 0x100, 0x100, false, 0, 0, kRingEnd - 0x100});
        return !testing::Test::HasFailure();
    });
    // Without the switch this position takes the flip in place and the jump after it; forced, the
    // jump goes first and the flip moves to begin.
    RUN_ISOLATED(({{"PS3_GCM_TEST_RING_WRAP", "1"}}), [] {
        check_ring_case({"forced wrap", kRingEnd - 0x100, kWalkerIn, true, TEST_IO_AREA, kRingEnd - 0x100,
                         TEST_IO_AREA + 4});
        return !testing::Test::HasFailure();
    });
    // The same position wraps by default; with the switch at 0 it is refused and the ring stays
    // untouched.
    RUN_ISOLATED(({{"PS3_GCM_RING_END", "0"}}), [] {
        check_ring_case({"ring end off", kRingEnd - 0x100, kWalkerIn, false, 0, 0, kRingEnd - 0x100});
        return !testing::Test::HasFailure();
    });
}

TEST(GcmFlip, DisplayQueriesHandOutAGuestCopy) {
    flip_fresh();
    // The refused id must not count, so the next check still finds the two buffers set by
    // flip_fresh.
    ASSERT_EQ(cellGcmSetDisplayBuffer(8, 0, 0, 0, 0), GCM_ERROR_INVALID_VALUE);
    EXPECT_EQ(cellGcm_display_buffer_count(), 2u);
    EXPECT_EQ(cellGcmOffsetIsDisplay(0x400000), 1u);
    // Only the exact start of a buffer matches; an offset 4 bytes into it does not.
    EXPECT_EQ(cellGcmOffsetIsDisplay(0x400004), 0u);
    uint32_t info = cellGcmGetDisplayInfo(1);
    EXPECT_EQ(cellGcmGetDisplayBufferByFlipIndex(9), info);
    // The copy holds 32-bit words in the order cellGcmSetDisplayBuffer takes its arguments after
    // the id.
    const uint32_t want[] = {0x400000, 5120, 1280, 720};
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(guest_word(info + 4 * i), want[i]);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cellGcmGetDisplayInfo(8), 0u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("GetDisplayInfo index 8 out of range"),
              std::string::npos);
    cellGcmTerminate();
    EXPECT_EQ(guest_word(info), 0u) << "Terminate clears the copy too";
}

// sys_timer_usleep's flip hook: a short sleep after GetFlipStatus saw WAITING waits for the flip
// instead, and only once.
TEST(GcmFlip, TheUsleepFlipHookWaitsForTheFlipInsteadOfSleeping) {
    flip_fresh();
    cellGcmResetFlipStatus();
    ASSERT_EQ(cellGcmGetFlipStatus(), GCM_FLIP_WAITING);
    // Checked before the calls through these pointers and before the thread starts: an ASSERT that
    // returned past a running std::thread would end the process.
    ASSERT_NE(gcm_short_sleep_hook, nullptr);
    ASSERT_NE(gcm_usleep_busy_hook, nullptr);
    std::thread flipper([] {
        // Holds DONE back until a waiter is counted, so the hook's 1 comes from a real wait and
        // not from a flip that was already done.
        while (!gcm_state.flip_status_wait.count.get())
            std::this_thread::yield();
        cellGcmSetFlipStatus(GCM_FLIP_DONE);
    });
    EXPECT_EQ(gcm_short_sleep_hook(300), 1);
    flipper.join();
    EXPECT_EQ(gcm_short_sleep_hook(300), 0) << "the mark is taken by the first sleep";
    // Resets to WAITING and polls again, because the mark is made only when a poll sees WAITING.
    cellGcmResetFlipStatus();
    cellGcmGetFlipStatus();
    EXPECT_EQ(gcm_short_sleep_hook(1000), 0) << "a millisecond or more sleeps";
    cellGcmGetFlipStatus();
    cellGcm_flip_poll_plain();
    EXPECT_EQ(gcm_short_sleep_hook(300), 0) << "a plain poll clears the mark";
    cellGcmSetFlipStatus(GCM_FLIP_DONE);
    cellGcmGetFlipStatus();
    EXPECT_EQ(gcm_short_sleep_hook(300), 0) << "DONE seen: nothing to wait for";
    // With PUT at 0x40 and the walker still at 0 there are unread words, so the hook reports busy;
    // PUT back at 0 leaves none.
    FifoWriter::put_at(0x40);
    EXPECT_EQ(gcm_usleep_busy_hook(), 1);
    FifoWriter::put_at(0);
    EXPECT_EQ(gcm_usleep_busy_hook(), 0);
}

// SetWaitFlip with no ticker gives up after its bound and marks the flip done; with a queued
// flip it returns at once.
TEST(GcmFlip, SetWaitFlipIsBounded) {
    flip_fresh();
    cellGcmResetFlipStatus();
    // Nothing ticks here, so the call returns only through its own bound, and it leaves DONE so
    // that the title does not go on waiting.
    cellGcmSetWaitFlip();
    EXPECT_EQ(gcm_state.flip_status.get(), GCM_FLIP_DONE);
    cellGcmResetFlipStatus();
    // Set by hand, without a ring word. The status staying WAITING shows the call returned without
    // completing the flip.
    gcm_state.queued_flips.set(1);
    cellGcmSetWaitFlip();
    EXPECT_EQ(gcm_state.flip_status.get(), GCM_FLIP_WAITING);
}

TEST(GcmFlip, TheTickersQueries) {
    flip_fresh();
    GcmState& g = gcm_state;
    // The walker's sequence is one ahead of the presented one, so the frame counts as not
    // presented until cellGcm_note_presented catches it up.
    g.lat_walk_seq.set(7);
    g.presented_seq.set(6);
    g.flip_held.set(1);
    EXPECT_EQ(cellGcm_xlat_presented(), 0u);
    cellGcm_note_presented();
    EXPECT_EQ(cellGcm_xlat_presented(), 1u);
    // A held flip with a count of 0 makes presenting go to -1. That value is returned once, and
    // the stored count goes back to 0.
    g.queued_flips.set(0);
    EXPECT_EQ(cellGcm_flip_presented(), -1) << "a count below 0 is reported and reset";
    EXPECT_EQ(g.queued_flips.get(), 0);
    g.flip_pending.set(1);
    // PUT is ahead of GET, so the synced take returns 0 and leaves the pending word set. Once GET
    // also reads 8, the same call hands it out and clears it.
    FifoWriter::put_at(8);
    EXPECT_EQ(cellGcm_take_flip_pending_synced(), 0u);
    vm_write32(gcm_inject(GCM_CONTROL_GET), 8);
    EXPECT_EQ(cellGcm_take_flip_pending_synced(), 1u);
    EXPECT_EQ(g.flip_pending.get(), 0u);
}

} // namespace
