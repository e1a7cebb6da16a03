#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_time.h"

namespace {

TEST(Time, TheFirstTimebaseReadingIsZero) {
    RUN_ISOLATED({}, [] { return ppu_timebase_now() == 0 && ppu_timebase_now() < LV2_TIMEBASE_HZ; });
}

TEST(Time, TimebaseRunsAt79_8MHz) {
    auto start = std::chrono::steady_clock::now();
    uint64_t a = ppu_timebase_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t ticks = ppu_timebase_now() - a;
    double ms = ms_since(start); // the host time around both readings: no more ticks than that
    EXPECT_GE(ticks, LV2_TIMEBASE_HZ / 50);
    EXPECT_LE(ticks, (ms + 1.0) * (LV2_TIMEBASE_HZ / 1000));
    TestGuest g;
    EXPECT_EQ(g.sc(SYS_TIME_GET_TIMEBASE_FREQUENCY), int64_t{79800000});
}

bool current_time_is(uint64_t seconds, uint64_t nanoseconds) {
    TestGuest g;
    uint32_t s = test_scratch(8), ns = test_scratch(8);
    g.sc(SYS_TIME_GET_CURRENT_TIME, {s, ns});
    return be64_at(s) == seconds && be64_at(ns) == nanoseconds;
}

TEST(Time, FixedTimeFreezesTheClock) {
    RUN_ISOLATED(({{"PS3_FIXED_TIME", "100"}}), [] {
        ISO_CHECK(current_time_is(100, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ISO_CHECK(current_time_is(100, 0));
        return true;
    });
}

TEST(Time, FixedTimeWithPlusStartsThereAndRuns) {
    RUN_ISOLATED(({{"PS3_FIXED_TIME", "100+"}}), [] {
        uint64_t first = lv2_time_now_ns();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint64_t later = lv2_time_now_ns();
        ISO_CHECK(first >= 100000000000ull && first < 101000000000ull);
        ISO_CHECK(later >= first + 4000000);
        return true;
    });
}

TEST(Time, FixedTimeOfLettersKeepsTheRealClock) {
    RUN_ISOLATED(({{"PS3_FIXED_TIME", "soon"}}),
                 [] { return lv2_time_now_ns() > 1600000000ull * 1000000000ull; });
}

TEST(Time, TimezoneAndUsleep) {
    TestGuest g;
    uint32_t zone = test_scratch(8), dst = test_scratch(8);
    put_be32(zone, 5);
    put_be32(dst, 5);
    EXPECT_EQ(g.sc(SYS_TIME_GET_TIMEZONE, {zone, dst}), 0);
    EXPECT_EQ(be32_at(zone), 0u);
    EXPECT_EQ(be32_at(dst), 0u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g.sc(SYS_TIMER_USLEEP, {0}), 0);
    EXPECT_LT(ms_since(start), TEST_STALL_MS);
    for (uint64_t us : {300u, 2000u}) {
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(g.sc(SYS_TIMER_USLEEP, {us}), 0);
        EXPECT_GE(ms_since(start), us / 1000.0);
    }
    // A deadline lies its microseconds past the counter as read when it was made, so a fresh one
    // has not passed, however long the checks themselves take on a loaded machine.
    int64_t ticks_per_ms = lv2_qpc_frequency() / 1000, before = lv2_qpc_now();
    int64_t deadline = lv2_deadline_from_us(1000);
    int64_t after = lv2_qpc_now();
    EXPECT_GE(deadline, before + ticks_per_ms);
    EXPECT_LE(deadline, after + ticks_per_ms);
    EXPECT_FALSE(lv2_deadline_passed(lv2_deadline_from_us(60000000)));
    EXPECT_TRUE(lv2_deadline_passed(lv2_qpc_now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(lv2_deadline_passed(deadline));
}

// Time-outs as long as a guest can ask for: the deadline lies as far ahead as the counter allows,
// or nowhere, and never wraps into the past.
TEST(Time, LongTimeOutsSaturate) {
    int64_t hour = 3600 * lv2_qpc_frequency();
    int64_t ahead = lv2_deadline_from_us(18446744074ull) - lv2_qpc_now(); // 10^9 times it passes 2^64
    EXPECT_GT(ahead, 5 * hour);
    EXPECT_LT(ahead, 6 * hour);
    for (uint64_t us : {uint64_t{1} << 63, ~uint64_t{0}, uint64_t{1} << 62})
        EXPECT_EQ(lv2_deadline_from_us(us), LV2_DEADLINE_NEVER) << us;
    EXPECT_FALSE(lv2_deadline_passed(LV2_DEADLINE_NEVER));
}

TEST(Time, AWatchedPollSiteShowsItsRegisters) {
    RUN_ISOLATED(({{"PS3_WAIT_OBJ", "10000"}}), [] {
        TestGuest g;
        uint32_t obj = test_scratch(16);
        put_be32(obj, 0xAABBCCDD);
        g.ctx.gpr[28] = obj;
        testing::internal::CaptureStderr();
        g.ctx.lr = 0x10000;
        g.sc(SYS_TIMER_USLEEP, {0});
        g.ctx.lr = 0x10004; // another site: nothing
        g.sc(SYS_TIMER_USLEEP, {0});
        std::string err = testing::internal::GetCapturedStderr();
        char expect[64];
        std::snprintf(expect, sizeof expect, "  r28=0x%08X[AABBCCDD 00000000", obj);
        ISO_CHECK(count_lines_with(err, "[wait-obj] lr=0x00010000 sleep=0us") == 1);
        ISO_CHECK(count_lines_with(err, expect) == 1);
        return count_lines_with(err, "[WAIT] t=") == 2;
    });
}

TEST(Timer, SixtyFourTimersAndBadIds) {
    TestGuest g;
    std::vector<uint32_t> ids = test_create_all(g, SYS_TIMER_CREATE);
    EXPECT_EQ(g.ctx.gpr[3], static_cast<uint64_t>(ERR(CELL_EAGAIN)));
    ASSERT_EQ(ids.size(), 64u);
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids.back(), 64u);
    EXPECT_EQ(g.sc(SYS_TIMER_STOP, {1}), 0); // never started
    EXPECT_EQ(g.sc(SYS_TIMER_START, {1, 0, 0}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_TIMER_CONNECT_QUEUE, {1, 129, 0, 0}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_TIMER_CONNECT_QUEUE, {1, 0, 0, 0}), ERR(CELL_ESRCH));
    for (uint32_t id : ids)
        EXPECT_EQ(g.sc(SYS_TIMER_DESTROY, {id}), 0);
    for (uint32_t bad : {0u, 65u, 1u}) {
        EXPECT_EQ(g.sc(SYS_TIMER_DESTROY, {bad}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_TIMER_START, {bad, 0, 1000}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_TIMER_STOP, {bad}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_TIMER_CONNECT_QUEUE, {bad, 1, 0, 0}), ERR(CELL_ESRCH));
        EXPECT_EQ(g.sc(SYS_TIMER_DISCONNECT_QUEUE, {bad}), ERR(CELL_ESRCH));
    }
}

// Events waiting in a queue, read as the lock-free quick checks read the count.
int queued(uint32_t q) {
    return lv2_event_queue_table[q - 1].count.load(std::memory_order_acquire);
}

// Events a timer with `period_us` posts in `ms` milliseconds, and for as long after as it takes to
// post `at_least` (a loaded machine may need longer); `ran_ms` is how long it was running.
int events_in(uint64_t period_us, int ms, int at_least, double* ran_ms) {
    TestGuest g;
    int64_t unchecked;
    uint32_t q = test_create(g, SYS_EVENT_QUEUE_CREATE, {0, 0, 127}, &unchecked);
    uint32_t timer = test_create(g, SYS_TIMER_CREATE, {}, &unchecked);
    EXPECT_EQ(g.sc(SYS_TIMER_CONNECT_QUEUE, {timer, q, 0x55, 0x66}), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g.sc(SYS_TIMER_START, {timer, 0, period_us}), 0);
    EXPECT_EQ(g.sc(SYS_TIMER_START, {timer, 0, period_us}), ERR(CELL_EBUSY));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    EXPECT_TRUE(test_wait_until([&] { return queued(q) >= at_least; })) << queued(q) << " events";
    EXPECT_EQ(g.sc(SYS_TIMER_DESTROY, {timer}), 0); // stops it too
    *ran_ms = ms_since(start);
    int n = lv2_event_queue_table[q - 1].count;
    if (n) {
        EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 0}), 0);
        EXPECT_EQ(g.ctx.gpr[4], 0x55u);
        EXPECT_EQ(g.ctx.gpr[5], 0x66u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(lv2_event_queue_table[q - 1].count, n ? n - 1 : 0); // nothing after the stop
    g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
    return n;
}

TEST(Timer, PeriodicEventsReachTheConnectedQueue) {
    // Each event waits out a whole period, so the time the timer ran bounds the count from above:
    // that catches a period not kept. A loaded machine only makes the time longer.
    double ran_ms;
    int fast = events_in(500, 100, 5, &ran_ms); // below 2 ms the period is 1 ms
    EXPECT_GE(fast, 5);
    EXPECT_LE(fast, ran_ms + 1);
    int slow = events_in(2500, 100, 3, &ran_ms); // 2 ms
    EXPECT_GE(slow, 3);
    EXPECT_LE(slow, ran_ms / 2 + 1);
}

// A timer keeps running while its queue is gone and delivers nothing into the free slot; a queue
// made in that slot receives its events from then on.
TEST(Timer, AQueueThatIsNotThereGetsNothing) {
    TestGuest g;
    int64_t unchecked;
    uint32_t q = test_create(g, SYS_EVENT_QUEUE_CREATE, {0, 0, 127}),
             timer = test_create(g, SYS_TIMER_CREATE, {}, &unchecked);
    EXPECT_EQ(g.sc(SYS_TIMER_CONNECT_QUEUE, {timer, q, 1, 2}), 0);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DESTROY, {q}), 0);
    EXPECT_EQ(g.sc(SYS_TIMER_START, {timer, 0, 1000}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // a few periods with no queue
    EXPECT_EQ(queued(q), 0);
    EXPECT_EQ(test_create(g, SYS_EVENT_QUEUE_CREATE, {0, 0, 127}), q);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 0}), 0); // the timer ran all along
    EXPECT_EQ(g.ctx.gpr[4], 1u);
    EXPECT_EQ(g.sc(SYS_TIMER_DISCONNECT_QUEUE, {timer}), 0);
    EXPECT_EQ(g.sc(SYS_TIMER_STOP, {timer}), 0);
    EXPECT_EQ(g.sc(SYS_TIMER_STOP, {timer}), 0);
    EXPECT_EQ(g.sc(SYS_TIMER_DESTROY, {timer}), 0);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_TRY_RECEIVE, {q, 0, 127, 0}), 0);
    g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
}

// Periods too long for the clock wait for ever instead of firing back to back.
TEST(Timer, GuestSizedPeriodsNeverFire) {
    TestGuest g;
    int64_t unchecked;
    uint32_t q = test_create(g, SYS_EVENT_QUEUE_CREATE, {0, 0, 127});
    std::vector<uint32_t> timers;
    for (uint64_t period : {~uint64_t{0}, uint64_t{1} << 62, uint64_t{10000000000000000}}) {
        timers.push_back(test_create(g, SYS_TIMER_CREATE, {}, &unchecked));
        EXPECT_EQ(g.sc(SYS_TIMER_CONNECT_QUEUE, {timers.back(), q, period, 0}), 0);
        EXPECT_EQ(g.sc(SYS_TIMER_START, {timers.back(), 0, period}), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // thousands of back-to-back events
    EXPECT_EQ(queued(q), 0);
    for (uint32_t timer : timers)
        EXPECT_EQ(g.sc(SYS_TIMER_DESTROY, {timer}), 0);
    g.sc(SYS_EVENT_QUEUE_DESTROY, {q});
}

} // namespace
