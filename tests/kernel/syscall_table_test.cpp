/*
 * Checks what the filled system call table answers for particular numbers, as opposed to how calls
 * reach it. Most tests go through TestGuest::sc and compare r3 or guest memory, one calls a table
 * entry directly, and the last enters through an HLE function that is looked up by NID. Guest
 * words are filled with a pattern before a call, so that a store, and where it ends, can be seen.
 * Tests that need an environment variable or replace an entry run under RUN_ISOLATED.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernel_test_support.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"

namespace {

constexpr uint32_t kAnswerAt = 0x00A00000;

TEST(SyscallTable, EnosysNumbersAnswerSoWithoutAWord) {
    static const uint16_t kEnosys[] = {6,   15,  20,  32,  42,  59,  79,  162, 164,  168, 183, 189, 195,
                                       217, 218, 219, 241, 255, 261, 270, 280, 290,  316, 347, 366, 371,
                                       399, 416, 420, 430, 440, 459, 462, 469, 477,  491, 515, 526, 576,
                                       629, 632, 660, 697, 698, 727, 730, 740, 750,  760, 770, 780, 790,
                                       848, 854, 886, 898, 958, 973, 990, 999, 1008, 1020};
    // Guards the list itself: a number dropped or added by accident shows up here.
    ASSERT_EQ(std::size(kEnosys), 62u);
    TestGuest g(1);
    // Both streams are captured, so a handler that printed anything would be noticed. A mismatch
    // reported inside the loop also goes to stdout and then appears in the captured text.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (uint16_t n : kEnosys)
        EXPECT_EQ(g.sc(n), ERR(CELL_ENOSYS)) << n;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Called directly, the default entry prints its own message and returns CELL_ENOSYS. Through
// lv2_syscall the same number 998 counts as having no handler and answers 0 with a "(stub)" line,
// so the two paths must not be expected to agree.
TEST(SyscallTable, UnimplementedDefaultSaysSoWhenCalledDirectly) {
    PpuContext c = test_guest_context();
    // A direct call skips the usual way in, so r11 gets the number here.
    c.gpr[11] = 998;
    testing::internal::CaptureStderr();
    int64_t r = lv2_syscall_table.entry[998](&c, &lv2_syscall_table);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[LV2] unimplemented syscall 998 (0x3E6)\n");
    EXPECT_EQ(r, lv2_error(CELL_ENOSYS));
}

TEST(SyscallTable, ProcessCalls) {
    // The lock line rows probe flags and address apart. Flags 0 and 4 are refused at an address
    // that flags 1 accepts. With valid flags the region decides: 0x0000FFFF lies just below main
    // memory and 0x1000FFFF is still inside it, while higher addresses give 0, CELL_EPERM or
    // CELL_EINVAL by region.
    struct {
        const char* what;
        uint64_t number;
        std::initializer_list<uint64_t> args;
        int64_t r3;
    } const cases[] = {
        {"process id", SYS_PROCESS_GETPID, {}, 1001},
        {"lock line: flags 0", SYS_PROCESS_LOCK_LINE_CHECK, {0x00020000, 0}, ERR(CELL_EINVAL)},
        {"lock line: flags 4", SYS_PROCESS_LOCK_LINE_CHECK, {0x00020000, 4}, ERR(CELL_EINVAL)},
        {"lock line: main memory", SYS_PROCESS_LOCK_LINE_CHECK, {0x00020000, 1}, 0},
        {"lock line: main memory end", SYS_PROCESS_LOCK_LINE_CHECK, {0x1000FFFF, 3}, 0},
        {"lock line: below main memory", SYS_PROCESS_LOCK_LINE_CHECK, {0x0000FFFF, 2}, ERR(CELL_EINVAL)},
        {"lock line: 0x4", SYS_PROCESS_LOCK_LINE_CHECK, {0x40000000, 1}, 0},
        {"lock line: 0xC", SYS_PROCESS_LOCK_LINE_CHECK, {0xC0000000, 1}, 0},
        {"lock line: 0xD", SYS_PROCESS_LOCK_LINE_CHECK, {0xD0000000, 1}, ERR(CELL_EPERM)},
        {"lock line: 0x6", SYS_PROCESS_LOCK_LINE_CHECK, {0x60000000, 1}, ERR(CELL_EPERM)},
        {"lock line: 0x3", SYS_PROCESS_LOCK_LINE_CHECK, {0x30000000, 1}, ERR(CELL_EINVAL)},
        {"lock line: 0xE", SYS_PROCESS_LOCK_LINE_CHECK, {0xE0000000, 1}, ERR(CELL_EINVAL)},
        {"sdk version, no address", SYS_PROCESS_GET_SDK_VERSION, {0, 0}, ERR(CELL_EFAULT)},
        {"answer 0: 174", 174, {}, 0},
        {"answer 0: 175", 175, {}, 0},
        {"answer 0: 176", 176, {}, 0},
        {"answer 0: 192", 192, {}, 0},
    };
    TestGuest g(1);
    for (const auto& c : cases)
        EXPECT_EQ(g.sc(c.number, c.args), c.r3) << c.what;
}

TEST(SyscallTable, CallsThatStoreIntoGuestMemory) {
    TestGuest g(1);
    vm_write32(kAnswerAt, 0xFFFFFFFF);
    EXPECT_EQ(g.sc(SYS_PROCESS_GET_SDK_VERSION, {0, kAnswerAt}), 0);
    EXPECT_EQ(vm_read32(kAnswerAt), 0x00350001u); // the executable gave none

    vm_write32(kAnswerAt, 0xFFFFFFFF);
    EXPECT_EQ(g.sc(SYS_TTY_READ, {0, 0, 0, kAnswerAt}), 0);
    EXPECT_EQ(vm_read32(kAnswerAt), 0u);

    // Fills 64 bytes, so the two clearing calls below show how far they write: the word right
    // after each cleared range must keep the pattern.
    for (uint32_t i = 0; i < 0x40; i += 4)
        vm_write32(kAnswerAt + i, 0xA5A5A5A5);
    EXPECT_EQ(g.sc(SYS_CLEAR_SIXTEEN, {kAnswerAt}), 0);
    EXPECT_EQ(vm_read64(kAnswerAt) | vm_read64(kAnswerAt + 8), 0u);
    EXPECT_EQ(vm_read32(kAnswerAt + 16), 0xA5A5A5A5u);

    // The addresses are in r4 and r6, with r5 zero; the call still succeeds. Eight bytes are
    // cleared at each address given, so offsets 0x28 and 0x38 stay untouched.
    EXPECT_EQ(g.sc(SYS_CLEAR_THREE_AND_WAIT, {0, kAnswerAt + 0x20, 0, kAnswerAt + 0x30}), 0);
    EXPECT_EQ(vm_read64(kAnswerAt + 0x20), 0u);
    EXPECT_EQ(vm_read64(kAnswerAt + 0x30), 0u);
    EXPECT_EQ(vm_read32(kAnswerAt + 0x28), 0xA5A5A5A5u);
    EXPECT_EQ(vm_read32(kAnswerAt + 0x38), 0xA5A5A5A5u);
}

TEST(SyscallTable, SdkVersionSetting) {
    // Each spelling gets a process of its own and must yield the number 5.
    for (const char* setting : {"5", "0x5", "05"})
        RUN_ISOLATED(({{"PS3_SDK_VERSION", setting}}), [] {
            TestGuest(1).sc(SYS_PROCESS_GET_SDK_VERSION, {0, kAnswerAt});
            // Compares single bytes, which pins down the big-endian order in guest memory without
            // relying on vm_read32.
            const uint8_t* b = vm_base + kAnswerAt;
            return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 5;
        });
}

TEST(SyscallTable, SpuImageFunctionsRunTheirTableEntries) {
    RUN_ISOLATED({}, [] {
        ISO_CHECK(hle_lookup_ctx(lv2_nid_from_name("sys_spu_image_import")) != nullptr);
        // Returning r11 + 1 proves two things at once: that the HLE function ran this table entry,
        // and that it put the system call's number in r11, which the test itself never sets.
        lv2_syscall_table.entry[SYS_SPU_IMAGE_OPEN] = [](PpuContext* c, Lv2SyscallTable*) -> int64_t {
            return c->gpr[11] + 1;
        };
        PpuContext c = test_guest_context();
        ps3_hle_call(lv2_nid_from_name("sys_spu_image_open"), &c);
        return c.gpr[3] == SYS_SPU_IMAGE_OPEN + 1;
    });
}

} // namespace
