#include <gtest/gtest.h>

#include <string>

#include "spu/lv2_runner.h"
#include "spu/spurs/signal_diag.h"
#include "spu/spurs/signals.h"
#include "spurs_test_support.h"

using namespace spurs_test;

namespace {

// Signals are counted by taskset, task and the site that sent them.
TEST(SpursSignalDiag, StatisticsCountEachSiteOnce) {
    RUN_ISOLATED(({{"SPU_SIG_STATS", "1"}}), [&] {
        const uint32_t ts = case_area();
        for (int i = 0; i < 3; i++)
            spurs_task_signal(ts, 1); // one site
        ISO_CHECK(spurs_signal_stats_entries() == 1);
        spurs_task_signal(ts, 1); // another site
        ISO_CHECK(spurs_signal_stats_entries() == 2);
        for (uint32_t t = 2; t < 4; t++)
            spurs_task_signal(ts, t);
        ISO_CHECK(spurs_signal_stats_entries() == 4);
        return true;
    });
}

// ZNB_WS_DRAIN = 0 still gives up after one counted second without a signal, and says so.
TEST(SpursSignalDiag, AWaitWithoutASignalGivesUpAtTheDrainLimit) {
    RUN_ISOLATED(({{"ZNB_WS_DRAIN", "0"}}), [&] {
        spurs_set_waits(1, 20, 1); // a counted second of 20 ms
        const uint32_t ts = case_area();
        testing::internal::CaptureStderr();
        ISO_CHECK(spurs_task_wait_signal(ts, 5) == 0);
        const std::string err = testing::internal::GetCapturedStderr();
        char want[96];
        std::snprintf(want, sizeof want, "task 5 (taskset 0x%08X) WS_DRAIN resume after 1s (no signal)", ts);
        ISO_CHECK(err.find(want) != std::string::npos);
        return true;
    });
}

// A task that waits on an object has bit 1 set in the event flag 0x100 above the object.
TEST(SpursSignalDiag, ATaskWaitingOnAnObjectGetsItsReply) {
    RUN_ISOLATED(({{"SPURS_EF_SPU_REPLY", "2"}}), [&] {
        const uint32_t object = case_area(), flag = object + 0x100;
        std::memset(vm_base + object, 0, 0x200);
        SpuContext* c = spu_ctx_new();
        ISO_CHECK(c != nullptr);
        ls_store32(c->ls, SPURS_LS_TASKSET, 0); // no taskset: the call does not wait
        ls_store32(c->ls, SPURS_LS_WAIT_OBJECT, object | 0x3);
        testing::internal::CaptureStdout();
        spurs_task_wait_call(c);
        const std::string out = testing::internal::GetCapturedStdout();
        spu_ctx_free(c);
        char want[128];
        std::snprintf(want, sizeof want,
                      "[spu] SPU-REPLY: set flag 0x%08X for object 0x%08X (cycle complete)", flag, object);
        ISO_CHECK(out.find(want) != std::string::npos);
        ISO_CHECK((load16(flag) & 1) != 0);
        return true;
    });
}

} // namespace
