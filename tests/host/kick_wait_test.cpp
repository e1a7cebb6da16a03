#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/kick_wait.h"
#include "test_support.h"

namespace {

constexpr uint64_t kFarUs = 60ull * 1000000; // a timer that never comes due during a test

// Events live until exit, as the runtime's do: one for every case, clear at the start of each.
HostEvent* clear_event() {
    static HostEvent* e = host_event_create();
    host_event_wait(e, 0);
    return e;
}

TEST(KickWait, AnEventSetOnceReleasesOneWaitThenIsClear) {
    HostEvent* e = clear_event();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(host_event_wait(e, 0));
    host_event_set(e);
    host_event_set(e); // a second set of a set event adds nothing
    EXPECT_TRUE(host_event_wait(e, 0));
    EXPECT_FALSE(host_event_wait(e, 0));
}

TEST(KickWait, ASetFromAnotherThreadEndsALongWait) {
    HostEvent* e = clear_event();
    std::atomic<bool> started{false};
    std::thread setter([&] {
        while (!started.load())
            std::this_thread::yield();
        host_event_set(e);
    });
    started.store(true);
    EXPECT_TRUE(host_event_wait(e, TEST_LONG_WAIT_MS));
    setter.join();
}

// Which of timer and event ends the wait, table-driven.
TEST(KickWait, TheTimerAndTheEventEachEndTheWait) {
    struct Case {
        const char* name;
        uint64_t us;
        bool with_event, event_set;
        uint32_t timeout_ms;
        HostWakeReason want;
    } cases[] = {
        {"timer due now", 0, true, false, TEST_LONG_WAIT_MS, HOST_WAKE_TIMER},
        {"timer alone", 200, false, false, TEST_LONG_WAIT_MS, HOST_WAKE_TIMER},
        {"event already set", kFarUs, true, true, TEST_LONG_WAIT_MS, HOST_WAKE_EVENT},
        {"neither within the time-out", kFarUs, true, false, 1, HOST_WAKE_TIMEOUT},
    };
    HostEvent* e = clear_event();
    for (const Case& c : cases) {
        if (c.event_set) host_event_set(e);
        EXPECT_EQ(host_timer_wait(c.us, c.with_event ? e : nullptr, c.timeout_ms), c.want) << c.name;
        EXPECT_FALSE(host_event_wait(e, 0)) << c.name;
    }
}

} // namespace
