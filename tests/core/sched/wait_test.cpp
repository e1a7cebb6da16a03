/*
 * Checks how waits are booked to totals, how short sleeps end and which settings switch them off.
 * Booking and the pause sleep are first tested with made-up times, which makes their results exact
 * or tightly bounded. The process-wide accounting then runs on real threads in isolation, where a
 * wait is opened by sched_wait_begin, closed by sched_wait_end and counted against the current
 * frame mark.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "src/core/sched/sched.h"
#include "src/core/sched/sched_wait.h"
#include "test_support.h"

namespace {

TEST(SchedWait, BookingAgainstTheFrameMark) {
    // Kinds 0 and 1 book the part of the wait after the mark: from 40 to 130 with the mark at 100
    // gives 30, not 90. Kind 2 books the whole wait, so 150 to 200 gives 50 even with the mark at
    // 180.
    struct {
        const char* name;
        int64_t mark;
        uint32_t kind;
        int64_t start, now;
        uint64_t booked[SCHED_WAIT_KINDS];
    } cases[] = {
        {"inside the frame", 100, 1, 150, 200, {0, 50, 0}},
        {"started before the mark", 100, 0, 40, 130, {30, 0, 0}},
        {"no mark: kinds 0 and 1 book nothing", 0, 1, 150, 200, {0, 0, 0}},
        {"no mark: flips count whole", 0, 2, 150, 200, {0, 0, 50}},
        {"flips ignore the mark", 180, 2, 150, 200, {0, 0, 50}},
        {"not accounted: start 0", 100, 1, 0, 200, {0, 0, 0}},
        {"kind 3 is none", 100, 3, 150, 200, {0, 0, 0}},
        {"ends before it starts", 100, 1, 300, 200, {0, 0, 0}},
        {"mark after the end", 250, 1, 150, 200, {0, 0, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SchedWaitBook b;
        b.frame_mark = c.mark;
        sched_wait_book(&b, c.kind, c.start, c.now);
        // Comparing all the totals also catches time booked to the wrong kind.
        for (uint32_t k = 0; k < SCHED_WAIT_KINDS; ++k) EXPECT_EQ(b.totals[k].load(), c.booked[k]) << k;
    }
}

// A fake counter that advances 1 µs per read: the pause sleep ends at its deadline and yields
// once per 50 µs slice.
int64_t g_fake_now;
int g_yields;
// Time moves only when it is read, so the sleep must keep reading the counter to reach its
// deadline, and no real time has to pass.
int64_t fake_now() { return g_fake_now += 1000; }
void fake_yield() { ++g_yields; }

TEST(SchedWait, PauseYieldsEvery50us) {
    struct {
        uint64_t us;
        // 900 µs hold 18 slices of 50 µs. The range of 16 to 18 allows for counter reads that use
        // up time themselves and for a last slice that ends at the deadline without a yield.
        int yields_min, yields_max;
    } cases[] = {{1, 0, 0}, {100, 1, 2}, {900, 16, 18}};
    for (auto& c : cases) {
        g_fake_now = 0;
        g_yields = 0;
        // At 1000000000 ticks a second one tick is a nanosecond, hence the factor of 1000 below.
        EXPECT_TRUE(sched_pause_sleep(c.us, 1000000000, fake_now, fake_yield));
        EXPECT_GE(g_fake_now, static_cast<int64_t>(c.us) * 1000);
        EXPECT_GE(g_yields, c.yields_min) << c.us;
        EXPECT_LE(g_yields, c.yields_max) << c.us;
    }
}

TEST(SchedWait, CallbackDepthIsPerThread) {
    EXPECT_FALSE(sched_in_callback());
    // Two entries and one exit leave a depth of 1, which a plain flag would wrongly report as
    // outside.
    sched_mark_in_callback(1);
    sched_mark_in_callback(1);
    sched_mark_in_callback(0);
    EXPECT_TRUE(sched_in_callback());
    // Starts as true so that the false checked below must come from the other thread.
    bool other = true;
    std::thread([&] { other = sched_in_callback(); }).join();
    EXPECT_FALSE(other);
    sched_mark_in_callback(0);
    EXPECT_FALSE(sched_in_callback());
}

// Only the first MAIN thread's waits are accounted; the totals follow the display's frame marks.
TEST(SchedWait, OnlyTheMainThreadBooks) {
    RUN_ISOLATED(({{"PS3_SCHED_LOG", "1"}}), [] {
        bool other_counted = true;
        std::thread([&] { other_counted = sched_wait_begin() != 0; }).join();
        ISO_CHECK(!other_counted);
        sched_apply_thread_policy(SCHED_ROLE_MAIN, 1001, "main");
        int64_t before_mark = sched_wait_begin();
        ISO_CHECK(before_mark != 0);
        // No frame mark is set yet, so this wait of kind 1 books nothing, as the zero totals
        // confirm.
        sched_wait_end(1, before_mark);
        uint64_t totals[3];
        sched_wait_totals(totals);
        ISO_CHECK(totals[0] == 0 && totals[1] == 0 && totals[2] == 0);
        sched_wait_frame_mark();
        int64_t start = sched_wait_begin();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sched_wait_end(1, start);
        // This start lies before the frame mark, but kind 2 counts whole, so its total must exceed
        // that of kind 1, which began after the mark.
        sched_wait_end(2, before_mark);
        sched_wait_totals(totals);
        ISO_CHECK(totals[1] >= 1000000 && totals[2] > totals[1] && totals[0] == 0);
        // Clearing returns the old mark and resets it, so the second call, evaluated after the
        // first, finds 0.
        ISO_CHECK(sched_wait_frame_clear() != 0 && sched_wait_frame_clear() == 0);
        // A second MAIN thread does not take over.
        bool second_counted = true;
        std::thread([&] {
            sched_apply_thread_policy(SCHED_ROLE_MAIN, 1001, "main2");
            second_counted = sched_wait_begin() != 0;
        }).join();
        ISO_CHECK(!second_counted);
        return true;
    });
}


// Spin mode and a switched-off policy leave short sleeps to the caller; the timer setting governs
// long ones; the spin before blocking is counted in counter ticks.
TEST(SchedWait, SleepsFollowTheSettings) {
    RUN_ISOLATED(({{"PS3_SCHED_SUBMS", "spin"}}), [] {
        return !sched_subms_sleep(10) && sched_timer_sleep(10) && sched_spin_qpc() == 0;
    });
    RUN_ISOLATED(({{"PS3_SCHED", "0"}, {"PS3_SCHED_SUBMS", "timer"}, {"PS3_SCHED_SPIN_US", "5"}}), [] {
        return !sched_subms_sleep(10) && !sched_timer_sleep(10) && sched_spin_qpc() == 0;
    });
    // Switching the timer off stops the long sleep but not the short one. A spin of 5 µs at a
    // billion ticks a second is 5000 ticks.
    RUN_ISOLATED(({{"PS3_SCHED_TIMER", "0"}, {"PS3_SCHED_SUBMS", "timer"}, {"PS3_SCHED_SPIN_US", "5"}}), [] {
        return sched_subms_sleep(10) && !sched_timer_sleep(10) && sched_spin_qpc() == 5000;
    });
}

} // namespace
