#include <gtest/gtest.h>

#include <cstdio>

#include "host/process.h"

namespace {

void say_first() {
    std::fputs("first ran\n", stderr);
}
void say_second() {
    std::fputs("second ran\n", stderr);
}
void say_nothing() {}

// The end of the process runs the work once, newest first, whether it is asked for early or not,
// and ends with the code given; a registration past the table's end is refused with its line.
TEST(HostAtExit, RunsOnceNewestFirstThenEndsWithTheCode) {
    EXPECT_EXIT(
        {
            host_at_exit(say_first);
            host_at_exit(say_second);
            for (int i = 2; i < kHostAtExitMax; i++)
                host_at_exit(say_nothing);
            if (host_at_exit(say_nothing)) std::_Exit(1);
            host_run_at_exit();
            host_exit(7);
        },
        testing::ExitedWithCode(7),
        "at-exit table full \\(16\\): a handler was not registered\nsecond ran\nfirst ran\n$");
}

} // namespace
