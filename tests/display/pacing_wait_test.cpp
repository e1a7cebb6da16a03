// The precise wait on a fake counter and fake timer, and once on the host's own.
#include "display/pacing_wait.h"
#include "src/kernel/lv2_time.h"
#include "test_support.h"

namespace {

constexpr int64_t kWaitFrequency = 10000000;  // 10 MHz: 100 ns a tick

// The counter advances only when the fake timer "sleeps" (by `fraction` of what was asked) or by
// one tick a read while spinning.
struct FakeWorld {
    static inline std::atomic<int64_t> now{0};
    static inline int arms = 0, fallbacks = 0, reads = 0;
    static inline HostWakeReason answer = HOST_WAKE_TIMER;
    static inline int64_t percent = 100;
    static inline int64_t drift = 0;  // ticks each read moves the counter (a spinning caller)
    static int64_t read_now() {
        reads++;
        return now.fetch_add(drift);
    }
    static int64_t read_frequency() { return kWaitFrequency; }
    static HostWakeReason timer_wait(uint64_t us, HostEvent*, uint32_t max_ms) {
        arms++;
        EXPECT_LE(us, 4000u);  // chunks of at most 4 ms
        EXPECT_EQ(max_ms, 8u);
        if (answer == HOST_WAKE_TIMER) now += std::max<int64_t>(1, static_cast<int64_t>(us) * 10 * percent / 100);
        return answer;
    }
    static bool fallback_wait(HostEvent*, uint32_t ms) {
        fallbacks++;
        now += static_cast<int64_t>(ms) * kWaitFrequency / 1000;
        return false;
    }
};

struct OnFakes {
    PacingCounter counter = pacing_counter;
    PacingTimerOps ops = pacing_timer_ops;
    OnFakes(HostWakeReason answer, int64_t percent = 100, int64_t drift = 0) {
        FakeWorld::now = 1000000;
        FakeWorld::drift = drift;
        FakeWorld::arms = FakeWorld::fallbacks = FakeWorld::reads = 0;
        FakeWorld::answer = answer;
        FakeWorld::percent = percent;
        pacing_counter = {FakeWorld::read_now, FakeWorld::read_frequency};
        pacing_timer_ops = {FakeWorld::timer_wait, FakeWorld::fallback_wait};
    }
    ~OnFakes() {
        pacing_counter = counter;
        pacing_timer_ops = ops;
    }
};

TEST(PreciseWait, PassedDeadlineAndAbortReturnAtOnce) {
    OnFakes fakes(HOST_WAKE_TIMER);
    PacingWaitResult r;
    pacing_wait_until(&r, FakeWorld::now - 50, kWaitFrequency, nullptr, nullptr, 0, 0, 0);
    EXPECT_EQ(FakeWorld::arms, 0);
    EXPECT_EQ(r.overshoot, 50);
    std::atomic<int32_t> word{3};
    pacing_wait_until(&r, FakeWorld::now + 100000, kWaitFrequency, nullptr, &word, 2, 0, 0);
    EXPECT_EQ(FakeWorld::arms, 0);
    EXPECT_EQ(r.overshoot, 0);
    EXPECT_EQ(r.waited, 0);
}

struct SleepCase {
    const char* name;
    HostWakeReason answer;
    int64_t percent;     // how much of each asked sleep the fake timer really sleeps
    int32_t once;        // return_after_one_wait
    uint32_t spin_us;
    bool reaches_deadline;
    int arms;            // -1: any
    bool coarse;
};

TEST(PreciseWait, SleepsInChunksAndNeverEndsEarly) {
    const int64_t ahead = 160000;  // 16 ms
    for (SleepCase c : {
             SleepCase{"exact timer", HOST_WAKE_TIMER, 100, 0, 0, true, 4, false},
             SleepCase{"early timer", HOST_WAKE_TIMER, 50, 0, 0, true, -1, false},
             SleepCase{"spin the last 200 us", HOST_WAKE_TIMER, 100, 0, 900, true, 4, false},
             SleepCase{"one wait only", HOST_WAKE_TIMER, 100, 1, 0, false, 1, false},
             SleepCase{"woken", HOST_WAKE_EVENT, 100, 0, 0, false, 1, false},
             SleepCase{"no timer", HOST_WAKE_FAILED, 100, 0, 0, true, 16, true},
         }) {
        SCOPED_TRACE(c.name);
        OnFakes fakes(c.answer, c.percent, c.spin_us ? 1 : 0);
        int64_t deadline = FakeWorld::now + ahead;
        PacingWaitResult r;
        // The coarse flag belongs to the waiting thread and stays once set: a fresh thread each.
        std::thread([&] { pacing_wait_until(&r, deadline, kWaitFrequency, nullptr, nullptr, 0, c.spin_us, c.once); }).join();
        EXPECT_EQ(FakeWorld::now >= deadline, c.reaches_deadline);
        if (c.arms >= 0) {
            EXPECT_EQ(FakeWorld::arms, c.arms);
        }
        EXPECT_EQ(r.coarse != 0, c.coarse);
        if (c.reaches_deadline) {
            EXPECT_GE(r.overshoot, 0);
            EXPECT_LE(r.overshoot, FakeWorld::now - deadline);
        }
    }
}

TEST(PreciseWait, HostTimerAndEvent) {
    static HostEvent* wake = host_event_create();  // events live until exit
    ASSERT_NE(wake, nullptr);
    host_event_set(wake);
    PacingWaitResult r;
    int64_t f = lv2_qpc_frequency();
    int64_t far = lv2_qpc_now() + f;  // 1 s ahead: the set event ends it first
    pacing_wait_until(&r, far, f, wake, nullptr, 0, 0, 0);
    EXPECT_LT(lv2_qpc_now(), far);
    // Unset, the wait sleeps on the timer and never ends before its deadline.
    int64_t deadline = lv2_qpc_now() + f / 200;  // 5 ms
    pacing_wait_until(&r, deadline, f, wake, nullptr, 0, 100, 0);
    EXPECT_GE(lv2_qpc_now(), deadline);
    EXPECT_GE(r.waited, 0);
}

} // namespace
