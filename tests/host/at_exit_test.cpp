#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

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

// A worker "inside a library" until the quiesce asks it to stop; the quiesce says so once it has.
std::atomic<bool> g_stop{false}, g_stopped{false};
void stop_worker() {
    g_stop.store(true);
    while (!g_stopped.load())
        std::this_thread::yield();
    std::fputs("worker stopped\n", stderr);
    // An end from inside the quiesce neither runs it again nor waits for itself.
    host_run_exit_quiesce();
}
void start_worker() {
    std::thread([] {
        while (!g_stop.load())
            std::this_thread::yield();
        g_stopped.store(true);
        for (;;)
            std::this_thread::yield();
    }).detach();
}

// Both ends, with the exit handlers or without, stop the worker first, and then end with their
// code; a quiesce run before the end is not run again.
TEST(HostExitQuiesce, EveryEndStopsTheWorkerFirstOnce) {
    struct Case {
        bool run_before, handlers;
        int code;
        const char* stderr_text;
    };
    const Case cases[] = {
        {false, false, 8, "^worker stopped\n$"},
        {false, true, 6, "^worker stopped\nsecond ran\n$"},
        {true, false, 5, "^worker stopped\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                host_at_exit(say_second);
                host_set_exit_quiesce(stop_worker);
                start_worker();
                if (c.run_before) host_run_exit_quiesce();
                if (c.handlers) host_exit(c.code);
                host_exit_now(c.code);
            },
            testing::ExitedWithCode(c.code), c.stderr_text);
    }
}

} // namespace
