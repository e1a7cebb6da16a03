// Linux only: Wine's timers are no finer than about a millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "src/core/sched/sched.h"
#include "test_support.h"

namespace {

// Sub-millisecond sleeps end after the request and, at their best of ten, well before a millisecond
// more on the timer. The pause mode yields every 50 µs, and on a loaded machine each yield may
// cost a time slice: its bound only catches a sleep gone wrong. The precise figures are the
// benchmark's.
TEST(SchedWait, SubMillisecondSleeps) {
    struct {
        const char* mode;
        int slack_us;
    } modes[] = {{"timer", 1000}, {"pause", 20000}};
    for (auto& m : modes) {
        static int slack_us;
        slack_us = m.slack_us;
        RUN_ISOLATED(({{"PS3_SCHED_SUBMS", m.mode}}), [] {
            for (uint64_t us : {100, 500, 900}) {
                auto best = std::chrono::steady_clock::duration::max();
                for (int i = 0; i < 10; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    ISO_CHECK(sched_subms_sleep(us));
                    auto took = std::chrono::steady_clock::now() - t0;
                    ISO_CHECK(took >= std::chrono::microseconds(us));
                    best = std::min(best, took);
                }
                ISO_CHECK(best < std::chrono::microseconds(us + slack_us));
            }
            return true;
        });
    }
}

} // namespace
