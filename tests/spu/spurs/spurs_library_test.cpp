/*
 * Drives the SPURS instance and workload calls against structures laid out in guest memory, then
 * checks both the returned code and the bytes the call left there. Cases that need a live instance
 * hold an Instance, whose `in` is the guest address passed to the calls and whose scratch areas
 * take the out words. Live instances draw on one limit of four shared by the whole process, so an
 * instance initialised by hand has to be finalized by hand. Several cases write a state or count
 * byte straight into the instance to reach a condition without running an SPU program.
 */
#include <gtest/gtest.h>

#include "spurs_test_support.h"

using namespace spurs_test;

namespace {

// Each row spoils one argument of an otherwise acceptable call, so the code can be tied to that
// argument. The last address, 0xFFFFFF80, is a multiple of 128 and passes the alignment check; it
// fails because an instance starting there would run past 4 GB.
TEST(SpursInstance, InitializeRefusesEachBadArgument) {
    test_guest_memory();
    const uint32_t in = case_area();
    struct Case {
        const char* what;
        uint32_t instance, spus, spu_priority, ppu_priority, code;
    } const cases[] = {
        {"null", 0, 1, 100, 100, CORE_ENULL},
        {"misaligned", in + 8, 1, 100, 100, CORE_EALIGN},
        {"seven SPUs", in, 7, 100, 100, LV2_EINVAL},
        {"no SPU", in, 0, 100, 100, LV2_EINVAL},
        {"SPU priority 15", in, 1, 15, 100, LV2_EINVAL},
        {"SPU priority 256", in, 1, 256, 100, LV2_EINVAL},
        {"PPU priority 3072", in, 1, 100, 3072, LV2_EINVAL},
        {"at the top of guest memory", 0xFFFFFF80u, 1, 100, 100, CORE_ENULL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cellSpursInitialize(c.instance, c.spus, c.spu_priority, c.ppu_priority, false), c.code)
            << c.what;
    // None of the refused calls may leave the address registered as live.
    EXPECT_FALSE(spurs_instance_live(in));
    // A 16-byte prefix is refused before any range check.
    const uint32_t attr = case_area();
    // The attribute call stores 9 and 5000 without checking them. Both are out of range for an
    // instance, so a range check running first would answer LV2_EINVAL below instead of
    // CORE_EINVAL.
    ASSERT_EQ(cellSpursAttributeInitialize(attr, 9, 1, 5000, false), 0u);
    put_be32(attr + 0x24, 16);
    EXPECT_EQ(cellSpursInitializeWithAttribute(in, attr), CORE_EINVAL);
    EXPECT_EQ(cellSpursAttributeSetNamePrefix(attr, attr + 0x100, 16), CORE_EINVAL);
    EXPECT_EQ(cellSpursAttributeSetNamePrefix(attr + 4, attr + 0x100, 3), CORE_EALIGN);
    EXPECT_EQ(cellSpursFinalize(in), CORE_ESTAT);
}

TEST(SpursInstance, ExitIfNoWorkAndInfo) {
    Instance a(3, true);
    EXPECT_EQ(be32(a.in + ATTRIBUTE_FLAGS), 1u);
    EXPECT_EQ(load8(a.in + FLAGS), FLAGS_EXIT_IF_NO_WORK);
    const uint32_t info = a.scratch(0);
    ASSERT_EQ(cellSpursGetInfo(a.in, info), 0u);
    EXPECT_EQ(vm_base[info + 0x0C], 1);
    EXPECT_EQ(be32(info), 3u);
    // Ten ids asked of a three-SPU instance: three answered.
    const uint32_t ids = a.scratch(0x100), count = a.scratch(0x200);
    // The count word works both ways: it holds the room in the array on entry and the number of
    // ids written on return.
    put_be32(count, 10);
    ASSERT_EQ(cellSpursGetSpuThreadId(a.in, ids, count), 0u);
    EXPECT_EQ(be32(count), 3u);
    // A four-byte word at 0xFFFFFFFE would end two bytes past 4 GB, and the call reports that as a
    // null pointer.
    EXPECT_EQ(cellSpursGetNumSpuThread(a.in, 0xFFFFFFFEu), CORE_ENULL) << "an out word past the top";
}

TEST(SpursInstance, AFifthInstanceIsRefusedUntilOneIsFinalized) {
    Instance a, b, c, d;
    const uint32_t fifth = case_area();
    EXPECT_EQ(cellSpursInitialize(fifth, 1, 100, 100, false), CORE_EAGAIN);
    // An address that is already live takes no further slot, so this succeeds with all four in use
    // and rewrites the SPU count to 2.
    EXPECT_EQ(cellSpursInitialize(b.in, 2, 100, 100, false), 0u) << "a live address is initialised again";
    EXPECT_EQ(load8(b.in + SPU_COUNT), 2);
    ASSERT_EQ(cellSpursFinalize(c.in), 0u);
    EXPECT_EQ(cellSpursInitialize(fifth, 1, 100, 100, false), 0u);
    // No Instance owns this address, so without this call it would keep one of the four slots
    // during later cases.
    EXPECT_EQ(cellSpursFinalize(fifth), 0u);
}

TEST(SpursWorkload, ErrorCodes) {
    Instance a;
    const uint32_t wid = a.scratch(0), pm = a.scratch(0x1000), old = a.scratch(0x10);
    EXPECT_EQ(cellSpursAddWorkload(0, wid, pm, 16, 0, 0, 1, 1), POLICY_ENULL);
    EXPECT_EQ(cellSpursAddWorkload(a.in, wid, pm + 8, 16, 0, 0, 1, 1), POLICY_EALIGN);
    EXPECT_EQ(cellSpursAddWorkload(a.in, wid, pm, 16, 0, 0, 0, 1), POLICY_EINVAL);
    // Ids run from 0 to 15 and a ready count is one byte, so 16 and 256 are the first values out
    // of range. Both are refused as invalid before the lookup that gives POLICY_ESRCH for an id
    // not in use.
    EXPECT_EQ(cellSpursReadyCountStore(a.in, 16, 1), POLICY_EINVAL);
    EXPECT_EQ(cellSpursReadyCountStore(a.in, 0, 256), POLICY_EINVAL);
    EXPECT_EQ(cellSpursReadyCountStore(a.in, 0, 1), POLICY_ESRCH) << "never added";
    ASSERT_EQ(cellSpursAddWorkload(a.in, wid, pm, 100, 0, 0, 1, 1), 0u);
    const uint32_t w = be32(wid);
    EXPECT_EQ(be32(info_at(a.in, w) + INFO_SIZE), 112u) << "rounded to 16";
    EXPECT_EQ(cellSpursRemoveWorkload(a.in, w), POLICY_ESTAT) << "still runnable";
    // The count is set to 3 directly, so adding -10 would give -7 and is held at 0. Adding 300 to
    // that 0 is then held at 255, the most the byte can store.
    vm_base[a.in + READY_COUNT + w] = 3;
    ASSERT_EQ(cellSpursReadyCountAdd(a.in, w, old, -10), 0u);
    EXPECT_EQ(be32(old), 3u);
    EXPECT_EQ(load8(a.in + READY_COUNT + w), 0);
    ASSERT_EQ(cellSpursReadyCountAdd(a.in, w, old, 300), 0u);
    EXPECT_EQ(load8(a.in + READY_COUNT + w), 255);
    // The expected 7 does not match the stored 255, yet the call still returns 0. A caller learns
    // of the mismatch only from the old value.
    EXPECT_EQ(cellSpursReadyCountCompareAndSwap(a.in, w, old, 7, 1), 0u);
    EXPECT_EQ(be32(old), 255u);
    EXPECT_EQ(cellSpursReadyCountAdd(a.in, w, 0xFFFFFFFEu, 1), POLICY_ENULL) << "old value past the top";
    EXPECT_EQ(_cellSpursWorkloadFlagReceiver(a.in, w, true), 0u);
    EXPECT_EQ(_cellSpursWorkloadFlagReceiver(a.in, 5, true), POLICY_ESRCH);
    ASSERT_EQ(cellSpursAddWorkload(a.in, wid, pm, 16, 0, 0, 1, 1), 0u);
    const uint32_t w2 = be32(wid);
    // Workload w already holds the flag, so w2 can neither take it nor give it up.
    EXPECT_EQ(_cellSpursWorkloadFlagReceiver(a.in, w2, true), POLICY_EBUSY);
    EXPECT_EQ(_cellSpursWorkloadFlagReceiver(a.in, w2, false), POLICY_EPERM);
    // The two workloads were added with sizes 100 and 16, so the shared id follows the module
    // address and not its size.
    EXPECT_EQ(load8(info_at(a.in, w2) + INFO_UNIQUE_ID), load8(info_at(a.in, w) + INFO_UNIQUE_ID))
        << "one module, one unique id";
    vm_base[a.in + WORKLOAD_STATE + w2] = WL_SHUTTING_DOWN;
    EXPECT_EQ(cellSpursReadyCountStore(a.in, w2, 1), POLICY_ESTAT);
    EXPECT_EQ(cellSpursRemoveWorkload(a.in, w2), POLICY_EBUSY);
    vm_base[a.in + WORKLOAD_STATE + w2] = WL_SHUT_DOWN;
}

TEST(SpursWorkload, SixteenWidsThenTheMaskIsFull) {
    Instance a;
    const uint32_t wid = a.scratch(0);
    for (uint32_t i = 0; i < WID_COUNT; i++) {
        // The modules lie 0x100 apart, so no two share an address and each needs a unique id of
        // its own.
        ASSERT_EQ(cellSpursAddWorkload(a.in, wid, a.scratch(0x1000 + 0x100 * i), 16, 0, 0, 1, 1), 0u);
        EXPECT_EQ(be32(wid), i);
        EXPECT_EQ(load8(info_at(a.in, i) + INFO_UNIQUE_ID), i) << "each module its smallest free id";
    }
    EXPECT_EQ(cellSpursAddWorkload(a.in, wid, a.scratch(0x8000), 16, 0, 0, 1, 1), POLICY_EAGAIN);
    // The refused call still writes the id word: it held 15 from the last success and now holds
    // 32, which is no valid id.
    EXPECT_EQ(be32(wid), 32u);
    EXPECT_EQ(cellSpursFinalize(a.in), CORE_EBUSY);
}

// Without a hook and with one (no guest function behind it), one waiter is released and a second refused.
TEST(SpursWorkload, ShutdownReleasesOneWaiter) {
    for (uint32_t hook : {0u, 0x00500000u}) {
        Instance a;
        const uint32_t wid = a.scratch(0), attr = a.scratch(0x400);
        ASSERT_EQ(_cellSpursWorkloadAttributeInitialize(attr, 1, 0, a.scratch(0x1000), 16, 0, 0, 1), 0u);
        if (hook) {
            ASSERT_EQ(cellSpursWorkloadAttributeSetShutdownCompletionEventHook(attr, hook, 7), 0u);
        }
        ASSERT_EQ(cellSpursAddWorkloadWithAttribute(a.in, wid, attr), 0u);
        const uint32_t w = be32(wid);
        // Starts at 1 so that a 0 can only have come from the waiting call.
        std::atomic<uint32_t> result{1};
        std::thread waiter([&] { result = cellSpursWaitForWorkloadShutdown(a.in, w); });
        // Shutdown is held back until the waiter bit appears; otherwise it could run before the
        // thread had registered and no release would be tested.
        ASSERT_SOON(load8(a.in + WORKLOAD_EVENT + w) & EV_WAITER);
        ASSERT_EQ(cellSpursShutdownWorkload(a.in, w), 0u);
        waiter.join();
        EXPECT_EQ(result.load(), 0u) << "hook " << hook;
        EXPECT_EQ(load8(a.in + WORKLOAD_STATE + w), WL_SHUT_DOWN);
        EXPECT_EQ(cellSpursWaitForWorkloadShutdown(a.in, w), POLICY_EINVAL) << "a second waiter";
        EXPECT_EQ(cellSpursShutdownWorkload(a.in, w), 0u) << "again: nothing changes";
    }
}

} // namespace
