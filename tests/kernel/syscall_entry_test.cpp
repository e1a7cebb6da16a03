#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <xmmintrin.h>

#include "src/core/fpenv.h"
#include "src/core/lv2_entry_memory.h"
#include "syscall_test_support.h"

namespace {

constexpr uint32_t kBuffer = 0x00B00000, kWhere = 0x00A00000;
constexpr uint32_t kOk = 1000, kFails = 1001; // numbers no layer uses

void install_test_entries() {
    test_syscall_table();
    lv2_syscall_table.entry[kOk] = [](PpuContext* c, Lv2SyscallTable*) -> int64_t { return c->gpr[3] * 2; };
    lv2_syscall_table.entry[kFails] = [](PpuContext*, Lv2SyscallTable*) { return lv2_error(CELL_EINVAL); };
}

// A tty write of `text` as the guest makes it; returns the length it was told.
uint32_t tty_write(const std::string& text, uint64_t number = 403) {
    std::memcpy(vm_base + kBuffer, text.data(), text.size());
    vm_write32(kWhere, 0xFFFFFFFF);
    PpuContext c = test_syscall(number, {0, kBuffer, text.size(), kWhere});
    return c.gpr[3] == 0 ? vm_read32(kWhere) : 0xBAD;
}

TEST(SyscallEntry, NumbersGoThroughTheTable) {
    install_test_entries();
    EXPECT_EQ(test_syscall(kOk, {21}).gpr[3], 42u);
    EXPECT_EQ(test_syscall(kFails).gpr[3], test_cell_error(CELL_EINVAL));
    lv2_syscall_table.entry[kOk] = nullptr; // an empty entry is no handler
    EXPECT_EQ(test_syscall(kOk, {21}).gpr[3], 0u);
}

TEST(SyscallEntry, NumbersWithoutAHandlerAnswerZeroAndTheFirst30SaySo) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStderr();
        bool zero = true;
        for (int i = 0; i < 20; i++)
            zero = zero && test_syscall(998, {7}).gpr[3] == 0;
        for (int i = 0; i < 20; i++)
            zero = zero && test_syscall(2000, {7}).gpr[3] == 0;
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(zero);
        ISO_CHECK(count_lines_with(err, "[ppu] lv2_syscall 998 (stub)\n") == 20);
        ISO_CHECK(count_lines_with(err, "[ppu] lv2_syscall 2000 (stub)\n") == 10);
        ISO_CHECK(count_lines_with(err, "\n") == 30);
        return true;
    });
}

TEST(SyscallEntry, TtyOutputReachesStandardOutput) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStdout();
        uint32_t told = tty_write("hello from the guest\n");
        uint32_t told_988 = tty_write("and again\n", 988);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(out == "hello from the guest\nand again\n");
        return told == 21 && told_988 == 10;
    });
}

TEST(SyscallEntry, TtyFoldsRepeatedShortLines) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 7; i++)
            ISO_CHECK(tty_write("tick\n") == 5);
        tty_write("tock\n");
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(out == "tick\ntick\ntick\ntick\ntock\n");
        ISO_CHECK(err == "[tty] (x2) [tty] (x3) [tty] (x4) [tty] previous line repeated 7 times\n");
        return true;
    });
}

TEST(SyscallEntry, TtyFoldingShowsEvery1000thRepeat) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 2000; i++)
            tty_write("x");
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(out == "xxxxxx");
        ISO_CHECK(err == "[tty] (x2) [tty] (x3) [tty] (x4) [tty] (x1000) [tty] (x2000) ");
        return true;
    });
}

TEST(SyscallEntry, TtyWithoutFoldingAndLongWrites) {
    RUN_ISOLATED(({{"TTY_NO_DEDUPE", ""}}), [] {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; i++)
            tty_write("same\n");
        uint32_t told = tty_write(std::string(20000, 'L'));
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(out == "same\nsame\nsame\n" + std::string(16384, 'L'));
        ISO_CHECK(err == "[tty] suspicious len=20000 (buf=0x00B00000) clamped\n");
        return told == 20000;
    });
}

TEST(SyscallEntry, AddressAllocationAndMapping) {
    RUN_ISOLATED({}, [] {
        vm_write32(kWhere, 0);
        test_syscall(330, {0x100, 0, 0, kWhere});
        uint32_t first = vm_read32(kWhere);
        test_syscall(330, {0x200000, 0, 0, kWhere});
        uint32_t second = vm_read32(kWhere);
        test_syscall(330, {0x100, 0, 0x10000000, kWhere});
        uint32_t aligned = vm_read32(kWhere);
        ISO_CHECK(first == 0x11000000 && second == 0x11100000 && aligned == 0x20000000);

        mmapper_memory_size_record(0x1005, 0x280000);
        test_syscall(337, {0x30000000, 0, 0, kWhere});
        uint32_t map1 = vm_read32(kWhere);
        test_syscall(337, {0x40000000, 0x1005, 0, kWhere});
        uint32_t map2 = vm_read32(kWhere);
        test_syscall(337, {0, 0, 0, kWhere});
        uint32_t map3 = vm_read32(kWhere);
        ISO_CHECK(map1 == 0x30000000 && map2 == 0x30100000 && map3 == 0x30400000);
        vm_write32(map2 + 0x27FFFC, 1); // committed for the whole recorded size
        ISO_CHECK(mmapper_memory_size(0x1005) == 0x280000 && mmapper_memory_size(0x1100) == 0);
        ISO_CHECK(mmapper_memory_size(0x0FFF) == 0);

        test_syscall(352, {kWhere});
        return vm_read32(kWhere) == 0x10000000 && vm_read32(kWhere + 4) == 0x0C000000 &&
               test_syscall(352).gpr[3] == 0;
    });
}

TEST(SyscallEntry, MappingNearTheTopCommitsOnlyGuestMemory) {
    RUN_ISOLATED({}, [] {
        test_syscall(337, {0xFFF00000, 0, 0, kWhere});
        return vm_read32(kWhere) == 0xFFF00000;
    });
}

TEST(SyscallEntry, TraceOfFailedCallsOnly) {
    RUN_ISOLATED(({{"PS3_SCTRACE", "fail"}}), [] {
        install_test_entries();
        testing::internal::CaptureStderr();
        test_syscall(kOk, {1});
        test_syscall(kFails, {0x11, 0x22, 0x33, 0x44});
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[sc]") == 1);
        ISO_CHECK(count_lines_with(
                      err, "[sc] 1001(0x11, 0x22, 0x33, 0x44) -> 0xFFFFFFFF80010002 tid=1 glr=0x00000000 "
                           "from ?\n") == 1);
        return true;
    });
}

TEST(SyscallEntry, EachFailureIsReportedOnce) {
    RUN_ISOLATED(({{"LV2_ERRDBG", "1"}}), [] {
        install_test_entries();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; i++)
            test_syscall(kFails, {1, 2, 3, 4, 5, 6, 7});
        test_syscall(kOk, {0});
        std::string err = testing::internal::GetCapturedStderr();
        return err ==
               "[lv2err] syscall 1001(r3=0x00000001 r4=0x00000002 r5=0x00000003 r6=0x00000004 r7=0x00000005 "
               "r8=0x00000006 r9=0x00000007) -> 0x80010002 lr=0x00000000\n";
    });
}

TEST(SyscallEntry, EnterLinesAndBlockingProfile) {
    RUN_ISOLATED(({{"PS3_SCENTER", ""}, {"PS3_SCBLOCK_PROF", ""}}), [] {
        install_test_entries();
        testing::internal::CaptureStderr();
        test_syscall(kOk, {0xAB});
        test_syscall(998);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[sc-enter] #1 num=1000 tid=1 a3=0xAB a4=0x0 lr=0x00000000\n") == 1);
        ISO_CHECK(count_lines_with(err, "[sc-enter] #2 num=998 ") == 1);
        ISO_CHECK(count_lines_with(err, "[ppu] lv2_syscall 998 (stub)\n") == 1);
        return true;
    });
}

TEST(SyscallEntry, ChangedFloatingPointControlIsRestoredAndReported) {
    RUN_ISOLATED({}, [] {
        test_syscall_table();
        ppu_fpenv_thread_init("test");
        lv2_syscall_table.entry[kOk] = [](PpuContext*, Lv2SyscallTable*) -> int64_t {
            _mm_setcsr(_mm_getcsr() | 0x8040);
            return 0;
        };
        testing::internal::CaptureStderr();
        test_syscall(kOk);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(err ==
                  "[fp] MXCSR changed to 0x9FC0 on a guest thread (found after: lv2 syscall); restored to "
                  "0x1F80 (1 time(s))\n");
        return (_mm_getcsr() & ~FPENV_STATUS_BITS) == 0x1F80;
    });
}

} // namespace
