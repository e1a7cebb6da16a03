/*
 * Runs guest process exits in death-test children and checks the exit code and the text left on
 * standard error. One test leaves through the syscall and through the library call. The other sets
 * a variable that parks the exiting thread, and the child then ends itself, with 0 only if the
 * thread parked and its code was recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "kernel_test_support.h"
#include "libs/sysPrxForUser.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_table.h"
#include "src/core/process/boot.h"

namespace {

// Standard output joins standard error, where a death test looks for its text.
void output_to_stderr() {
    // Text buffered so far goes to the old target before descriptor 1 is replaced.
    std::fflush(stdout);
    dup2(2, 1);
}

void exit_by_syscall(int32_t code) {
    output_to_stderr();
    TestGuest g(1);
    g.sc(SYS_PROCESS_EXIT, {static_cast<uint32_t>(code)});
}

void exit_by_library_call(int32_t code) {
    output_to_stderr();
    ppu_hle_init();
    PpuContext c = test_guest_context();
    c.gpr[3] = static_cast<uint32_t>(code);
    ps3_hle_call(0xE6F2C1E7, &c);
}

TEST(ProcessExit, EndsTheProcessWithTheGuestsCode) {
    EXPECT_EXIT(exit_by_syscall(7), testing::ExitedWithCode(7),
                "\\[sysPrxForUser\\] sys_process_exit\\(code=7\\)\n");
    EXPECT_EXIT(exit_by_library_call(9), testing::ExitedWithCode(9),
                "\\[sysPrxForUser\\] sys_process_exit\\(code=9\\)\n");
    EXPECT_EXIT(exit_by_syscall(0), testing::ExitedWithCode(0), "sys_process_exit\\(code=0\\)");
}

// Parks the exiting thread; the process is then ended by the main thread with 0.
void exit_parks(int32_t code) {
    output_to_stderr();
    // A parked thread does not return, so a join here would hang.
    std::thread([code] { TestGuest(1).sc(SYS_PROCESS_EXIT, {static_cast<uint32_t>(code)}); }).detach();
    bool parked = test_wait_until([] { return sys_process_parked_threads() == 1; });
    // Differs from the codes passed below, 5 and 6, so an unset value cannot match.
    int32_t recorded = -1;
    bool ok = parked && boot_recorded_exit(&recorded) && recorded == code;
    // _Exit leaves stdio buffers unwritten, and the expected text would be lost.
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);
}

TEST(ProcessExit, ParkingSettingsKeepTheProcessRunning) {
    EXPECT_EXIT(
        {
            host_setenv("WYLO_NOEXIT", "1");
            exit_parks(5);
        },
        testing::ExitedWithCode(0), "sys_process_exit IGNORED \\(WYLO_NOEXIT\\) -- parking thread\n");
    EXPECT_EXIT(
        {
            host_setenv("PRISMOTE_HOLD", "");
            exit_parks(6);
        },
        testing::ExitedWithCode(0), "sys_process_exit\\(code=6\\)\n");
}

} // namespace
