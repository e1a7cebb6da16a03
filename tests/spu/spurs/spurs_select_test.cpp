/*
 * Checks how an SPU chooses its next workload, first through the scoring function alone and then
 * through the full selection on a hand-built kernel record. A SpursCandidate yields a weight,
 * where zero means it cannot be chosen, and a poll status that tells why it was. The selection
 * cases use FakeKernel, which splits its input as the kernel does: runnable bits and priorities
 * sit in the SPU record, while counts, signals and the flag sit in guest memory. A selection
 * returns the workload id in the upper 32 bits and the poll status in the lower. Kernel mode
 * commits contention to the instance, whereas polling only notes a pending switch.
 */
#include <gtest/gtest.h>

#include <memory>

#include "spurs_test_support.h"

using namespace spurs_test;

namespace {

// A baseline that is ready to run, with contention 0 under a maximum of 1. Each row of the table
// changes only what it tests.
SpursCandidate candidate() {
    SpursCandidate c{};
    c.runnable = true;
    c.priority = 8;
    c.max_contention = 1;
    c.ready_count = 1;
    return c;
}

TEST(SpursSelectionWeight, PureTable) {
    struct Case {
        const char* what;
        SpursCandidate c;
        uint32_t weight;
        uint32_t status;
    };
    SpursCandidate ready = candidate();
    SpursCandidate not_runnable = candidate();
    not_runnable.runnable = false;
    SpursCandidate no_priority = candidate();
    no_priority.priority = 0;
    SpursCandidate full = candidate();
    // Contention 1 has reached the maximum of 1, so no further SPU may join.
    full.contention = 1;
    SpursCandidate idle = candidate();
    idle.ready_count = 0;
    SpursCandidate signalled = idle;
    signalled.signalled = true;
    SpursCandidate flagged = idle;
    flagged.flagged = true;
    SpursCandidate current = candidate();
    current.current = true;
    current.same_unique_id = true;
    SpursCandidate below_min = candidate();
    below_min.max_contention = 4;
    // One SPU is on it and one is ready, so the ready count does not exceed the contention and the
    // 0x8000 bit stays off. The idle request alone keeps it a candidate. Being under the minimum
    // of 3 adds 0x40, and the contention part falls from 0x20 at 0 to 0x1C at 1, giving 0x085D in
    // all.
    below_min.contention = 1;
    below_min.min_contention = 3;
    below_min.ready_count = 1;
    below_min.idle_request = 1;
    const Case cases[] = {
        {"ready", ready, 0x8000 | 0x0800 | 0x20 | 0x01, SPURS_POLL_READY},
        {"not runnable", not_runnable, 0, 0},
        {"no priority on this SPU", no_priority, 0, 0},
        {"at its maximum", full, 0, 0},
        {"nothing to do", idle, 0, 0},
        {"signalled without a ready count", signalled, 0x8000 | 0x0800 | 0x20 | 0x01, SPURS_POLL_SIGNAL},
        {"flag receiver", flagged, 0x8000 | 0x0800 | 0x20 | 0x01, SPURS_POLL_FLAG},
        {"current and loaded", current, 0x8000 | 0x0800 | 0x80 | 0x20 | 0x02 | 0x01, SPURS_POLL_READY},
        {"below its minimum, idle SPU requested", below_min, 0x0800 | 0x40 | 0x1C | 0x01, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(spurs_workload_weight(k.c), k.weight) << k.what;
        // A weight of zero is never chosen, so its status has no meaning to compare.
        if (k.weight) {
            EXPECT_EQ(spurs_poll_status(k.c), k.status) << k.what;
        }
    }
    // A signal outweighs any priority byte.
    SpursCandidate high = candidate();
    // Its idle request makes this a real candidate, but without the 0x8000 bit it reaches only
    // 0x0F21, against 0x8821 for the signalled one at priority 8.
    high.priority = 15;
    high.ready_count = 0;
    high.idle_request = 1;
    high.max_contention = 2;
    EXPECT_GT(spurs_workload_weight(signalled), spurs_workload_weight(high));
}

// A kernel SPU record over a fake instance, without threads.
struct FakeKernel {
    struct {
        uint32_t in;
    } inst{case_area()}; // instance bytes that no kernel polls
    std::unique_ptr<SpursKernel> k = std::make_unique<SpursKernel>();
    SpursKernelSpu spu{};
    std::unique_ptr<SpuContext> ctx = std::make_unique<SpuContext>();
    FakeKernel() {
        test_guest_memory();
        std::memset(vm_base + inst.in, 0, INSTANCE_SIZE);
        // All ones is the lowered flag and zero the raised one, so the memset alone would leave it
        // raised. In the same way, a zero receiver byte or current id would name workload 0.
        spurs::store<uint32_t>(inst.in + WORKLOAD_FLAG, 0xFFFFFFFFu);
        vm_base[inst.in + FLAG_RECEIVER] = NO_FLAG_RECEIVER;
        k->instance = inst.in;
        spu.kernel = k.get();
        spu.current_wid = WID_NONE;
        spu.loaded_unique_id = WID_NONE;
        spu.context = ctx.get();
        // Selection writes a snapshot of the instance into local store, so this pointer must be
        // set before the first select().
        ctx->ls = ctx->ls_inline;
        vm_base[inst.in + SYS_SRV_MESSAGE] = 0;
    }
    // Adds a workload with no contention yet. Runnable bits accumulate, so a case may call this
    // for several ids.
    void workload(uint32_t w, uint8_t priority, uint8_t ready, uint8_t max = 1) {
        spu.runnable = static_cast<uint16_t>(spu.runnable | wid_bit16(w));
        spu.priority[w] = priority;
        vm_base[inst.in + READY_COUNT + w] = ready;
        vm_base[inst.in + MAX_CONTENTION + w] = max;
    }
    uint64_t select(bool poll) { return spurs_kernel_select_workload(&spu, poll); }
};

TEST(SpursSelection, TiesGoToTheLowerIdAndKernelModeCommitsContention) {
    FakeKernel f;
    // The higher id is added first, so the result shows that the id breaks the tie and not the
    // order of adding.
    f.workload(3, 5, 1);
    f.workload(1, 5, 1);
    EXPECT_EQ(f.select(false), (uint64_t{1} << 32) | SPURS_POLL_READY);
    EXPECT_EQ(load8(f.inst.in + CONTENTION + 1), 1);
    EXPECT_EQ(f.spu.current_wid, 1u);
    EXPECT_EQ(f.ctx->ls[SPURS_KERNEL_AREA + CONTENTION + 1], 1) << "the snapshot follows the commit";
    // Selected again, its own share does not count against it.
    EXPECT_EQ(f.select(false) >> 32, 1u);
    // The maximum is 1 and this SPU already holds that share. Counting it would have ruled the
    // workload out, and adding it again would have stored 2.
    EXPECT_EQ(load8(f.inst.in + CONTENTION + 1), 1);
}

TEST(SpursSelection, SignalWinsAndIsCleared) {
    FakeKernel f;
    f.workload(0, 15, 1, 3); // a candidate, but not one whose ready count exceeds its contention
    // Ready count 1 against contention 1 leaves workload 0 without the 0x8000 bit, so it scores
    // 0x0F1D. The signal lifts workload 2 to 0x8121 in spite of its priority of 1.
    vm_base[f.inst.in + CONTENTION] = 1;
    vm_base[f.inst.in + IDLE_REQUEST] = 1;
    f.workload(2, 1, 0);
    spurs::store<uint16_t>(f.inst.in + SIGNAL, static_cast<uint16_t>(wid_bit16(2)));
    EXPECT_EQ(f.select(false), (uint64_t{2} << 32) | SPURS_POLL_SIGNAL);
    EXPECT_EQ(load16(f.inst.in + SIGNAL), 0);
}

TEST(SpursSelection, FlagReceiverIsACandidateAndLowersTheFlag) {
    FakeKernel f;
    f.workload(4, 3, 0);
    vm_base[f.inst.in + FLAG_RECEIVER] = 4;
    // Being the receiver is not enough while the flag is lowered and the ready count is 0.
    EXPECT_EQ(f.select(false) >> 32, uint64_t{WID_NONE});
    spurs::store<uint32_t>(f.inst.in + WORKLOAD_FLAG, 0);
    EXPECT_EQ(f.select(false), (uint64_t{4} << 32) | SPURS_POLL_FLAG);
    EXPECT_EQ(load32(f.inst.in + WORKLOAD_FLAG), 0xFFFFFFFFu);
}

TEST(SpursSelection, PollRecordsAPendingSwitchThatKernelModeTakesBack) {
    FakeKernel f;
    f.workload(0, 5, 1);
    f.workload(1, 9, 1);
    // Workload 1 must win on priority 9 against 5, although the current workload gets a bonus of
    // 0x80.
    f.spu.current_wid = 0;
    EXPECT_EQ(f.select(true) >> 32, 1u);
    EXPECT_EQ(load8(f.inst.in + PENDING_CONTENTION + 1), 1);
    EXPECT_EQ(load8(f.inst.in + CONTENTION + 1), 0);
    f.select(false);
    EXPECT_EQ(load8(f.inst.in + PENDING_CONTENTION + 1), 0);
    EXPECT_EQ(load8(f.inst.in + CONTENTION + 1), 1);
}

TEST(SpursSelection, SystemServiceMessageSelectsNothing) {
    FakeKernel f;
    f.workload(0, 5, 1);
    vm_base[f.inst.in + SYS_SRV_MESSAGE] = 0x01;
    // Set beforehand so that the check below proves the selection cleared it.
    f.spu.idle = 1;
    EXPECT_EQ(f.select(false), uint64_t{WID_NONE} << 32);
    EXPECT_EQ(f.spu.idle, 0);
    EXPECT_EQ(load8(f.inst.in + SYS_SRV_MESSAGE), 0) << "kernel mode takes the message";
    // With the message gone the same workload is selected. The 0 here is its id, not an empty
    // result, which would be WID_NONE.
    EXPECT_EQ(f.select(false) >> 32, 0u);
}

} // namespace
