/*
 * Exercises the scheduler as a running program sees it, through its settings, its log lines and
 * its query functions. Each body runs isolated under the settings listed before it and passes by
 * returning true; the matching form also holds the log output against a pattern. Details that
 * depend on the machine or its permissions are left open in the patterns or pinned by a setting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "src/core/sched/sched.h"
#include "src/core/sched/sched_plan.h"
#include "test_support.h"

namespace {

// Lowering a thread is always permitted: the policy applies it and the line reads it back.
TEST(SchedRuntime, BackgroundThreadIsLoweredAndReadBack) {
    // The outer parentheses keep the preprocessor from splitting the braced list at its commas.
    RUN_ISOLATED_MATCHING(({{"PS3_SCHED_LOG", "1"}}),
                          "\\[sched\\] thread 'bg-test' role=BG guest_prio=0 -> host prio -1 cpus=- ideal=-1\n"
                          "\\[sched\\] thread '\\?' role=BG guest_prio=0 -> host prio -1 cpus=- ideal=-1\n",
                          [] {
                              // The policy acts on the calling thread, so each call gets a thread
                              // of its own. Joining the first before starting the second fixes the
                              // order of the two log lines.
                              std::thread([] { sched_apply_thread_policy(SCHED_ROLE_BG, 0, "bg-test"); }).join();
                              // A role number of 40 is treated as BG, and a null name is logged as
                              // '?'.
                              std::thread([] { sched_apply_thread_policy(40, 0, nullptr); }).join();
                              return true;
                          });
}

// Raising may be refused (an unprivileged Linux user): the thread runs on and its line says what
// it got.
TEST(SchedRuntime, RefusedRaisesAreReportedNotFatal) {
    // The priority and the text after the CPU mask are left open because they depend on what the
    // system granted; the mask 0x1 from the setting must appear.
    RUN_ISOLATED_MATCHING(({{"PS3_SCHED_LOG", "1"}, {"PS3_SCHED_CPUS_AUDIO", "0x1"}}),
                          "\\[sched\\] thread 'audio-mix' role=AUDIO guest_prio=0 -> host prio .* cpus=0x1\\(.*\\) "
                          "ideal=-1\n",
                          [] {
                              std::thread([] { sched_apply_thread_policy(SCHED_ROLE_AUDIO, 0, "audio-mix"); }).join();
                              return true;
                          });
}

TEST(SchedRuntime, PolicyOff) {
    // The pattern ends right after the notice, so the two policy calls must add no thread lines
    // although logging is on.
    RUN_ISOLATED_MATCHING(({{"PS3_SCHED", "0"}, {"PS3_SCHED_LOG", "1"}}),
                          "\\[sched\\] PS3_SCHED=0: stock thread scheduling\n$", [] {
                              sched_apply_thread_policy(SCHED_ROLE_PPU, 100, "ppu");
                              sched_apply_thread_policy(SCHED_ROLE_MAIN, 1001, "main");
                              return !sched_enabled() && sched_spin_qpc() == 0;
                          });
}

// The budget setting reaches the summary, the plan and the worker numbers.
TEST(SchedRuntime, BudgetSettingAndWorkers) {
    // PS3_LAPTOP=0 pins the decision. On a test machine with a battery, power saving would
    // otherwise lower the worker numbers checked below. The core count stays open, since it
    // depends on the processor.
    RUN_ISOLATED_MATCHING(({{"PS3_CPUS", "4"}, {"PS3_SCHED_PLACE", "0"}, {"PS3_LAPTOP", "0"}}),
                          "\\[sched\\] CPU budget: 4 logical processors, .* cores \\(affinity mask; PS3_CPUS\\); "
                          "sub-ms sleeps: timer\n\\[sched\\] power saving off \\(PS3_LAPTOP=0: launcher Settings -> "
                          "Power saving Off, or a PS3_LAPTOP line in its extra settings or in Windows' "
                          "environment\\)\n",
                          [] {
                              sched_init_once();
                              SchedPlan p;
                              sched_plan_get(&p);
                              ISO_CHECK(sched_cpu_budget() == 4 && p.budget_processors == 4);
                              // A budget of 4 processors gives two SPURS workers and one each for
                              // VERTEX and AUDIO.
                              ISO_CHECK(sched_worker_count(SCHED_ROLE_SPURS) == 2);
                              ISO_CHECK(sched_worker_count(SCHED_ROLE_VERTEX) == 1);
                              ISO_CHECK(sched_worker_count(SCHED_ROLE_AUDIO) == 1);
                              ISO_CHECK(sched_idle_spin_us() == 300);
                              return true;
                          });
}

// Forced power saving: the summary says so and background threads go on EcoQoS; integrated
// graphics do not change a forced decision.
TEST(SchedRuntime, ForcedPowerSaving) {
    // The setting is "yes", but the summary reports it in its normal form, PS3_LAPTOP=1.
    RUN_ISOLATED_MATCHING(({{"PS3_LAPTOP", "yes"}, {"PS3_SCHED_LOG", "1"}}),
                          "\\[sched\\] power saving on \\(PS3_LAPTOP=1 \\(the launcher setting\\)\\): fewer worker "
                          "threads, no spinning waits, background threads on EcoQoS -- the game logic and its 60 fps "
                          "are unchanged\n",
                          [] {
                              sched_init_once();
                              sched_note_integrated_gpu(true, "iGPU");
                              return sched_power_saving() && sched_integrated_gpu();
                          });
    // The opposite direction: the graphics are still recorded as integrated, but a forced "off"
    // stays off. The two facts are kept apart.
    RUN_ISOLATED(({{"PS3_LAPTOP", "0"}}), [] {
        sched_note_integrated_gpu(true, "iGPU");
        return !sched_power_saving() && sched_integrated_gpu();
    });
}

// Integrated graphics switch a desktop that decided by itself to power saving, and spin sleeps to
// the timer unless the sleep mode was set.
TEST(SchedRuntime, IntegratedGraphicsSwitchPowerSavingOn) {
    // The empty pattern accepts whatever start-up lines this machine prints; the line that matters
    // is captured and compared inside the body.
    RUN_ISOLATED_MATCHING(({{"PS3_SCHED_SUBMS", "spin"}}), "", [] {
        // With saving already on there is no switch to observe, so the checks below would not
        // apply.
        if (sched_power_saving()) return true;  // this machine saves power already
        // Initialization must come before the capture, or its summary lines would end up in err
        // and break the exact comparison.
        sched_init_once();
        testing::internal::CaptureStderr();
        // The null name appears as "(?)" in the message.
        sched_note_integrated_gpu(true, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(sched_power_saving());
        ISO_CHECK(err == "[sched] power saving on (integrated graphics (?) share the processor's power budget): fewer "
                         "worker threads, no spinning waits (sub-ms sleeps: spin) -- the game logic and its 60 fps are "
                         "unchanged\n");
        // False leaves the short sleep to the caller: the explicit "spin" setting survives the
        // switch to power saving.
        return !sched_subms_sleep(10);
    });
}

TEST(SchedRuntime, MachineReportsNeverFail) {
    RUN_ISOLATED(({{"PS3_CLOCK_SAMPLE", "0"}}), [] {
        char text[256];
        // The result is ignored because the available facts differ between machines; the call just
        // has to return.
        sched_power_text(text, sizeof text, nullptr);
        ISO_CHECK(!sched_power_text(text, 0, nullptr));
        ISO_CHECK(!sched_cpu_load_text(text, sizeof text));  // the first sample only starts the window
        // Asked twice because a first call could be false merely for opening a window, as with the
        // load text above. The second shows that PS3_CLOCK_SAMPLE=0 turns the line off.
        ISO_CHECK(!sched_clock_text(text, sizeof text) && !sched_clock_text(text, sizeof text));
        ISO_CHECK(!sched_cpu_load_text(nullptr, 10) && !sched_clock_text(text, 0));
        uint64_t t = 0;
        // No thread has taken the MAIN role yet, so there is no time to read; the policy call
        // below makes this thread the measured one.
        ISO_CHECK(!sched_main_thread_cpu_time(&t));
        sched_apply_thread_policy(SCHED_ROLE_MAIN, 1001, "main");
        // Volatile keeps the loop from being optimized away, so the thread really uses processor
        // time and t can exceed 0.
        volatile uint64_t spin = 0;
        while (spin < 1000000) spin = spin + 1;
        ISO_CHECK(sched_main_thread_cpu_time(&t) && t > 0);
        return sched_hires_wait(200);
    });
}

} // namespace
