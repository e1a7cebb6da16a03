#include <gtest/gtest.h>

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
    host_thread_cycles_self();  // the first use may measure the counter's rate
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

} // namespace
