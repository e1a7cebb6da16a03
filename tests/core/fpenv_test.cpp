/*
 * Checks that every guest thread runs with one MXCSR value, and that a later change is reported
 * and undone. ppu_fpenv_thread_init sets the register for the calling thread, and ppu_fpenv_check
 * compares a value it is given with the expected one. The bodies run isolated because the general
 * line is printed once for several threads and the switches come from the environment.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <xmmintrin.h>

#include "src/core/fpenv.h"
#include "test_support.h"

namespace {

// Starts a thread whose MXCSR is `start`, sets it up, and returns the MXCSR it ends with.
uint32_t start_thread_with(uint32_t start, const char* name) {
    uint32_t after = 0;
    std::thread t([&] {
        // The register belongs to each thread, so it has to be set and read back inside the new
        // one.
        _mm_setcsr(start);
        ppu_fpenv_thread_init(name);
        after = _mm_getcsr();
    });
    t.join();
    return after;
}

TEST(FpEnv, SetUpOnceThenEveryThreadRunsTheGuestValue) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStderr();
        uint32_t plain = start_thread_with(0x1F80, "plain");
        // 0x9F80 is the processor's default 0x1F80 with flush-to-zero added.
        uint32_t odd = start_thread_with(0x9F80, "odd");
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(plain == 0x1F80 && odd == 0x1F80);
        ISO_CHECK(count_lines_with(
                      err, "[fp] guest threads: MXCSR 0x1F80 (round to nearest, no FTZ/DAZ, exceptions "
                           "masked); fused multiply-add in runtime code: ") == 1);
        ISO_CHECK(count_lines_with(err, "[fp] thread 'odd' started with MXCSR 0x9F80; set to 0x1F80\n") == 1);
        // Counts the lines for all threads, so a report about the plain thread would make it two.
        ISO_CHECK(count_lines_with(err, "[fp] thread") == 1);
        return true;
    });
}

TEST(FpEnv, TestValueReplacesTheGuestMxcsr) {
    RUN_ISOLATED(({{"PS3_FP_TEST_MXCSR", "0x9FC0"}, {"PS3_FP_SOFT_FMA", "1"}}), [] {
        testing::internal::CaptureStderr();
        uint32_t plain = start_thread_with(0x1F80, "plain"); // the default value is never reported
        uint32_t odd = start_thread_with(0xBF80, "odd");
        // This thread needs its own set-up first; otherwise the check below would set it up and
        // report no change.
        ppu_fpenv_thread_init("test");
        ppu_fpenv_check(0x1F80 | 0x10, "probe");
        uint32_t after_check = _mm_getcsr();
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(plain == 0x9FC0 && odd == 0x9FC0 && ppu_fpenv_guest_mxcsr() == 0x9FC0);
        // 0x10 is a sticky exception flag, not a setting. The check restores the settings to
        // 0x9FC0 but keeps the flag, and its message leaves the flag out.
        ISO_CHECK(after_check == (0x9FC0 | 0x10));
        // Searching backwards from position 0 matches only at the start, so these lines must come
        // first and in this order.
        ISO_CHECK(
            err.rfind("[fp] TEST: guest threads run with MXCSR 0x9FC0 instead of 0x1F80 (PS3_FP_TEST_MXCSR)\n"
                      "[fp] guest threads: MXCSR 0x9FC0 (round to nearest, no FTZ/DAZ, exceptions masked); "
                      "fused multiply-add in runtime code: exact software (PS3_FP_SOFT_FMA=1)\n"
                      "[fp] thread 'odd' started with MXCSR 0xBF80; set to 0x9FC0\n",
                      0) == 0);
        ISO_CHECK(count_lines_with(err,
                                   "[fp] MXCSR changed to 0x1F80 on a guest thread (found after: probe); "
                                   "restored to 0x9FC0 (1 time(s))\n") == 1);
        return true;
    });
}

TEST(FpEnv, ChangesAreReportedUpTo8ThenAtPowersOfTwo) {
    RUN_ISOLATED({}, [] {
        ppu_fpenv_thread_init("test");
        std::set<int> reported;
        for (int n = 1; n <= 70; n++) {
            testing::internal::CaptureStderr();
            // One call per round, so n is also the number of changes so far. Capturing each round
            // separately shows which of them printed.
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
        // No set-up has run on this thread, so the check has to do it, and the odd value counts as
        // the starting one and not as a change.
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
