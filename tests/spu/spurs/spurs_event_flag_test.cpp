/*
 * Runs the SPURS event-flag calls on flags laid out in guest memory and reads the flag's fields
 * back. Flag initialises one flag in a fresh area and can fill in a wait slot by hand, so a Set
 * has a waiter to satisfy without any SPU task running. One case blocks a host thread in Wait
 * instead, and the last one uses up the sync slots behind the flags and gives them back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "spu/spurs/event_flag.h"
#include "spu/spurs/signals.h"
#include "spurs_test_support.h"

using namespace spurs_test;

namespace {

// Byte offsets inside the flag. USED, MODE and PENDING hold one bit per slot, slot 0 at the top;
// PATTERN and RECEIVED hold 16 bits per slot, TASK one byte.
constexpr uint32_t EF_PENDING = 0x02, EF_USED = 0x08, EF_MODE = 0x0A, EF_PATTERN = 0x10, EF_RECEIVED = 0x30,
                   EF_TASK = 0x50;

struct Flag {
    uint32_t area = case_area();
    uint32_t ts = area, flag = area + 0x2000, pattern = area + 0x3000;
    explicit Flag(uint32_t clear_mode = 0) {
        test_guest_memory();
        spurs_set_waits(1, 20, 1);
        std::memset(vm_base + ts, 0, 0x100);
        EXPECT_EQ(cellSpursEventFlagInitialize(ts, flag, clear_mode, 0), 0u);
    }
    // Slot 3 sets bit 0x1000 in the used mask, its pattern at 0x16 and its task at 0x53. The mode
    // bit is set here but not cleared, so an OR slot needs a number that had no AND before.
    void slot(uint32_t s, uint16_t wait_pattern, bool and_mode, uint8_t task) {
        spurs::fetch_or<uint16_t>(flag + EF_USED, static_cast<uint16_t>(0x8000u >> s));
        if (and_mode) spurs::fetch_or<uint16_t>(flag + EF_MODE, static_cast<uint16_t>(0x8000u >> s));
        spurs::store<uint16_t>(flag + EF_PATTERN + 2 * s, wait_pattern);
        vm_base[flag + EF_TASK + s] = task;
    }
    void want(uint16_t p) { spurs::store<uint16_t>(pattern, p); }
};

TEST(SpursEventFlag, SetSatisfiesWaitSlots) {
    Flag f;
    f.slot(3, 0x0003, false, 9);
    ASSERT_EQ(cellSpursEventFlagSet(f.flag, 0x0001), 0u);
    EXPECT_EQ(load16(f.flag + EF_RECEIVED + 6), 0x0001);
    EXPECT_EQ(load16(f.flag + EF_PENDING), 0x1000);
    EXPECT_EQ(load16(f.flag), 0) << "consumed by the slot";
    // Signal bits count from the top of the word, so task 9 is 0x00400000.
    EXPECT_EQ(be32(f.ts + 0x40) & (0x80000000u >> 9), 0x80000000u >> 9) << "task 9 signalled";
    // A slot already pending is not delivered again; an AND slot waits for all its bits.
    f.slot(4, 0x0003, true, 10);
    // Slot 3 is still pending and slot 4 lacks 0x0002, so nobody consumes the bit and it stays in
    // the flag.
    ASSERT_EQ(cellSpursEventFlagSet(f.flag, 0x0001), 0u);
    EXPECT_EQ(load16(f.flag + EF_PENDING), 0x1000);
    EXPECT_EQ(load16(f.flag), 0x0001);
    ASSERT_EQ(cellSpursEventFlagSet(f.flag, 0x0002), 0u);
    // The flag now holds 0x0003, which completes slot 4: 0x1000 | 0x0800.
    EXPECT_EQ(load16(f.flag + EF_PENDING), 0x1800);
    EXPECT_EQ(load16(f.flag + EF_RECEIVED + 8), 0x0003);
}

TEST(SpursEventFlag, WaitAndTryWaitEdges) {
    Flag f;
    spurs::store<uint16_t>(f.flag, 0x0030);
    f.want(0x00F0);
    ASSERT_EQ(cellSpursEventFlagTryWait(f.flag, f.pattern, SPURS_EF_AND), TASK_EBUSY);
    EXPECT_EQ(load16(f.flag), 0x0030) << "nothing changed";
    ASSERT_EQ(cellSpursEventFlagTryWait(f.flag, f.pattern, SPURS_EF_OR), 0u);
    EXPECT_EQ(load16(f.pattern), 0x0030) << "TryWait writes the whole events";
    spurs::store<uint16_t>(f.flag, 0x0030);
    // The pattern word is also the output, so it has to be written again before each wait.
    f.want(0x00F0);
    ASSERT_EQ(cellSpursEventFlagWait(f.flag, f.pattern, SPURS_EF_OR), 0u);
    EXPECT_EQ(load16(f.pattern), 0x0030);
    EXPECT_EQ(load16(f.flag), 0);
    const uint32_t out = f.area + 0x3100;
    ASSERT_EQ(cellSpursEventFlagGetDirection(f.flag, out), 0u);
    EXPECT_EQ(be32(out), 0u);
    EXPECT_EQ(cellSpursEventFlagInitialize(f.ts, f.flag + 8, 0, 0), TASK_EALIGN);
    EXPECT_EQ(cellSpursEventFlagWait(0, f.pattern, 0), TASK_ENULL);
    // This line ends at 2^32, where a 32-bit end address wraps to 0.
    std::memset(vm_base + 0xFFFFFF80u, 0, 128);
    EXPECT_EQ(cellSpursEventFlagSet(0xFFFFFF80u, 1), 0u) << "the last line of guest memory";
    EXPECT_EQ(load16(0xFFFFFF80u), 1);
    EXPECT_EQ(cellSpursEventFlagAttachLv2EventQueue(f.flag), 0u);
    EXPECT_EQ(cellSpursEventFlagDetachLv2EventQueue(0), TASK_ENULL);
}

TEST(SpursEventFlag, AFlagUsedBeforeInitializeGetsASlot) {
    test_guest_memory();
    const uint32_t flag = case_area();
    std::memset(vm_base + flag, 0, 128);
    std::string err = [&] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cellSpursEventFlagSet(flag, 0x4), 0u);
        EXPECT_EQ(cellSpursEventFlagClear(flag, 0x4), 0u);
        return testing::internal::GetCapturedStderr();
    }();
    // One line for two calls: Clear finds the slot that Set was given.
    EXPECT_EQ(count_lines_with(err, "sync slot auto-allocated"), 1);
    EXPECT_EQ(load16(flag), 0);
}

TEST(SpursEventFlag, SetWakesABlockedWaiterAndInitializeUnderItResets) {
    Flag f(1);
    spurs_set_waits(1, 20, 60000); // only wakes end the wait
    f.want(0x0100);
    // Starts at 1 so that the 0 checked below can come only from the Wait.
    std::atomic<uint32_t> rc{1};
    std::thread t([&] { rc = cellSpursEventFlagWait(f.flag, f.pattern, SPURS_EF_AND); });
    // Without this the Initialize could run before the thread waits, and nothing would be tested.
    ASSERT_SOON(spurs_ef_waiter_count() == 1);
    // Initialised again under its waiter: the waiter stays and sees the fresh flag.
    ASSERT_EQ(cellSpursEventFlagInitialize(f.ts, f.flag, 1, 0), 0u);
    EXPECT_EQ(spurs_ef_waiter_count(), 1u);
    ASSERT_EQ(cellSpursEventFlagSet(f.flag, 0x0100), 0u);
    t.join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(load16(f.flag), 0x0100) << "clear mode 1 keeps the bits";
}

} // namespace

TEST(SpursEventFlag, ReleasedSlotsServeFlagsAgain) {
    Flag f;
    // Both ends of the range count: the same address twice releases that one flag, and a repeat
    // finds nothing.
    EXPECT_EQ(spurs_event_flags_release(f.flag, f.flag), 1u);
    EXPECT_EQ(spurs_event_flags_release(f.flag, f.flag), 0u);
    // Filling every slot needs the one Flag took to be free again, hence the release above.
    for (uint32_t i = 0; i < SPURS_SYNC_SLOTS; i++)
        ASSERT_EQ(cellSpursEventFlagInitialize(f.ts, f.flag + 0x100 * i, 0, 0), 0u) << i;
    EXPECT_EQ(cellSpursEventFlagInitialize(f.ts, f.flag + 0x100 * SPURS_SYNC_SLOTS, 0, 0), TASK_EAGAIN);
    EXPECT_EQ(spurs_event_flags_release(f.flag, f.flag + 0x100 * SPURS_SYNC_SLOTS), SPURS_SYNC_SLOTS);
    EXPECT_EQ(cellSpursEventFlagInitialize(f.ts, f.flag, 0, 0), 0u);
}
