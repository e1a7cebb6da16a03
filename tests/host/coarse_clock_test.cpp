#include <gtest/gtest.h>

#include "host/coarse_clock.h"
#include "host/tick_clock.h"

namespace {

constexpr int kTicksWatched = 3;    // coarse steps seen before the case ends
constexpr int64_t kLongestMs = 500; // the case gives up waiting for them after this

// Over any span, the precise counter never shows more than the coarse clock's span plus its lag:
// the rule a pad read's "not due" rests on. Each span is measured from a coarse reading followed
// by a precise one to a precise reading followed by a coarse one, so a pause between two readings
// only shortens the precise span.
TEST(CoarseClock, TrailsThePreciseCounterByLessThanItsLag) {
    int64_t lag = host_coarse_lag_ms();
    ASSERT_GE(lag, 2);
    double ticks_per_ms = static_cast<double>(host_ticks_frequency()) / 1000.0;
    int64_t c0 = host_coarse_ms(), p0 = host_ticks_now(), last = c0;
    int steps = 0;
    while (steps < kTicksWatched) {
        int64_t p = host_ticks_now(), c = host_coarse_ms();
        ASSERT_GE(c, last) << "monotonic";
        if (c != last) steps++;
        last = c;
        double precise_ms = static_cast<double>(p - p0) / ticks_per_ms;
        ASSERT_LT(precise_ms, static_cast<double>(c - c0 + lag)) << "after " << steps << " steps";
        if (precise_ms > kLongestMs) break;
    }
    EXPECT_EQ(steps, kTicksWatched) << "the coarse clock did not move";
}

} // namespace
