#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/tick_clock.h"

namespace {

constexpr int64_t kSpanNs = 20000000;
constexpr double kRateTolerance = 0.01; // the calibration is good to a few parts per million
constexpr int kHandOffs = 20000;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ticks counted over a span of the steady clock, at the stated rate, give back that span.
TEST(TickClock, CountsAtItsFrequency) {
    int64_t f = host_ticks_frequency();
    ASSERT_GT(f, 0);
    int64_t t0 = steady_ns(), c0 = host_ticks_now(), t1, c1, last = c0;
    do {
        t1 = steady_ns();
        c1 = host_ticks_now();
        ASSERT_GE(c1, last);
        last = c1;
    } while (t1 - t0 < kSpanNs);
    double counted_ns = static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(f);
    EXPECT_NEAR(counted_ns / static_cast<double>(t1 - t0), 1.0, kRateTolerance);
}

// A reading handed to another thread is never later than what that thread reads after taking it,
// whichever processors the two run on (a port's sample end against a consumer's "now").
TEST(TickClock, AReadingHandedOnIsNeverAhead) {
    std::atomic<int64_t> value{0};
    std::atomic<int> sent{-1}, taken{-1}, behind{0};
    std::thread reader([&] {
        for (int i = 0; i < kHandOffs; i++) {
            while (sent.load(std::memory_order_acquire) != i) {
            }
            if (host_ticks_now() < value.load(std::memory_order_relaxed)) behind.fetch_add(1);
            taken.store(i, std::memory_order_release);
        }
    });
    for (int i = 0; i < kHandOffs; i++) {
        value.store(host_ticks_now(), std::memory_order_relaxed);
        sent.store(i, std::memory_order_release);
        while (taken.load(std::memory_order_acquire) != i) {
        }
    }
    reader.join();
    EXPECT_EQ(behind.load(), 0);
}

} // namespace
