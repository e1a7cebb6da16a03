#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/cpu.h"
#include "host/thread.h"

namespace {

// Any processor of the last decades runs at least this many cycles a second.
constexpr uint64_t kSlowestHz = 100000000;
constexpr int64_t kBusyUs = 20000;

// A thread that keeps the processor busy for a while has counted that many cycles at least, and
// its count never runs backwards.
TEST(ThreadCycles, CountTheCallingThreadsWork) {
    uint64_t clock = host_thread_cpu_clock_self();
    ASSERT_NE(clock, 0u);
    host_thread_cycles_self(); // the first use may measure the counter's rate
    int64_t start_us = host_thread_cpu_time_us(clock);
    uint64_t first = host_thread_cycles_self(), last = first;
    while (host_thread_cpu_time_us(clock) - start_us < kBusyUs) {
        uint64_t now = host_thread_cycles_self();
        ASSERT_GE(now, last);
        last = now;
    }
    host_thread_cpu_clock_release(clock);
    EXPECT_GE(host_thread_cycles_self() - first, kSlowestHz / 1000000 * kBusyUs);
}

// A thread that waits runs no cycles: its count is carried forward on the time-stamp counter only
// while the thread has not been switched out, so a wait of 50 ms adds far less than 50 ms of
// cycles (the counter's own rate, measured once, stands in for the processor's).
TEST(ThreadCycles, AWaitThatSleepsAddsNoCycles) {
    constexpr auto kWait = std::chrono::milliseconds(50);
    host_thread_cycles_self();
    uint64_t clock = host_thread_cpu_clock_self();
    ASSERT_NE(clock, 0u);
    // The rate: cycles over processor time across some work.
    int64_t us0 = host_thread_cpu_time_us(clock);
    uint64_t c0 = host_thread_cycles_self();
    while (host_thread_cpu_time_us(clock) - us0 < kBusyUs)
        host_thread_cycles_self();
    double per_us = static_cast<double>(host_thread_cycles_self() - c0) /
                    static_cast<double>(host_thread_cpu_time_us(clock) - us0);
    host_thread_cpu_clock_release(clock);
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> hold(m);
    uint64_t before = host_thread_cycles_self();
    never.wait_for(hold, kWait, [] { return false; });
    uint64_t slept = host_thread_cycles_self() - before;
    EXPECT_LT(static_cast<double>(slept), per_us * 1000 * 10) << "a 50 ms wait counted as running";
}

// A stretch of work counts its cycles, never more than its counter ticks (a margin for the rate
// measured once, and on Windows for processor time counted in the scheduler's 10 ms steps, one
// step at each end of the stretch); a stretch around a wait that sleeps counts its ticks but few
// cycles.
TEST(ThreadCycles, StretchesTellWorkFromSleep) {
    host_thread_cycles_self(); // the first use may measure the counter's rate
    const double hz = host_tsc_hz();
    ASSERT_GT(hz, 0);
    uint64_t clock = host_thread_cpu_clock_self();
    ASSERT_NE(clock, 0u);
    int64_t us0 = host_thread_cpu_time_us(clock);
    HostThreadStretch work = host_thread_stretch_begin();
    while (host_thread_cpu_time_us(clock) - us0 < kBusyUs) {
    }
    uint64_t ticks = 0, cycles = 0;
    host_thread_stretch_end(work, &ticks, &cycles);
    host_thread_cpu_clock_release(clock);
    EXPECT_GE(cycles, kSlowestHz / 1000000 * kBusyUs);
#ifdef _WIN32
    EXPECT_LE(cycles, ticks + static_cast<uint64_t>(hz * 0.021));
#else
    EXPECT_LE(cycles, ticks + ticks / 10);
#endif

    constexpr auto kWait = std::chrono::milliseconds(50);
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> hold(m);
    HostThreadStretch wait = host_thread_stretch_begin();
    never.wait_for(hold, kWait, [] { return false; });
    host_thread_stretch_end(wait, &ticks, &cycles);
    EXPECT_GE(static_cast<double>(ticks), hz * 0.045) << "the wait's 50 ms";
    EXPECT_LT(cycles, ticks / 4) << "a 50 ms wait counted as running";
}

} // namespace
