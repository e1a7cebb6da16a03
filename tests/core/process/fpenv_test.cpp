#include <gtest/gtest.h>

#include <set>
#include <string>
#include <xmmintrin.h>

#include "src/core/process/fpenv.h"
#include "test_support.h"

namespace {

// How threads start with the guest's value is tested where they start: guest threads, timer
// threads and the main thread (tests/kernel). Here: the checks at the boundaries.

// A check restores the guest's control bits, the test value too, and keeps the status bits.
TEST(FpEnv, ChecksRestoreTheTestValue) {
    RUN_ISOLATED(({{"PS3_FP_TEST_MXCSR", "0x9FC0"}}), [] {
        ppu_fpenv_thread_init("test");
        testing::internal::CaptureStderr();
        ppu_fpenv_check(0x1F80 | 0x10, "probe");
        uint32_t after_check = _mm_getcsr();
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(ppu_fpenv_guest_mxcsr() == 0x9FC0 && after_check == (0x9FC0 | 0x10));
        return err ==
               "[fp] MXCSR changed to 0x1F80 on a guest thread (found after: probe); restored to 0x9FC0 "
               "(1 time(s))\n";
    });
}

TEST(FpEnv, ChangesAreReportedUpTo8ThenAtPowersOfTwo) {
    RUN_ISOLATED({}, [] {
        ppu_fpenv_thread_init("test");
        std::set<int> reported;
        for (int n = 1; n <= 70; n++) {
            testing::internal::CaptureStderr();
            ppu_fpenv_check(0x9F80, "loop");
            if (!testing::internal::GetCapturedStderr().empty()) reported.insert(n);
        }
        ISO_CHECK((reported == std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 16, 32, 64}));
        ISO_CHECK(_mm_getcsr() == 0x1F80);
        return true;
    });
}

TEST(FpEnv, ACheckBeforeSetUpSetsUpInstead) {
    RUN_ISOLATED({}, [] {
        _mm_setcsr(0x9F80);
        testing::internal::CaptureStderr();
        ppu_fpenv_check(0x9F80, "early");
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[fp] thread 'early' started with MXCSR 0x9F80; set to 0x1F80\n") ==
                  1);
        ISO_CHECK(count_lines_with(err, "MXCSR changed") == 0);
        return _mm_getcsr() == 0x1F80;
    });
}

} // namespace

namespace {

// The set-up line names the control bits the value holds.
TEST(FpEnv, TheDescriptionNamesTheBitsThatAreSet) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0x1F80, "round to nearest, no FTZ/DAZ, exceptions masked"},
        {0x9FC0, "round to nearest, FTZ and DAZ, exceptions masked"},
        {0x9F80, "round to nearest, FTZ, no DAZ, exceptions masked"},
        {0x1FC0, "round to nearest, DAZ, no FTZ, exceptions masked"},
        {0x3F80, "round down, no FTZ/DAZ, exceptions masked"},
        {0x5F80, "round up, no FTZ/DAZ, exceptions masked"},
        {0x7F80, "round toward zero, no FTZ/DAZ, exceptions masked"},
        {0x0000, "round to nearest, no FTZ/DAZ, exceptions unmasked"},
        {0x1D80, "round to nearest, no FTZ/DAZ, exceptions 0x04 unmasked"},
    };
    for (const auto& c : cases) {
        char text[96];
        EXPECT_STREQ(ppu_fpenv_describe(c.first, text, sizeof text), c.second) << std::hex << c.first;
    }
}

} // namespace
