#include "rollback/capsule.h"
#include "rollback/kernel_trace.h"
#include "rollback/rng.h"
#include "rollback/sound_heap.h"
#include "rollback/sound_resim.h"
#include "rollback/state_store.h"
#include "rollback/survey.h"
#include "rollback/syscall_timeline.h"
#include "rollback/test_harness.h"
#include "src/core/process/env.h"
#include "src/core/syscall/syscall_table.h"
#include "src/platform/rb_mode.h"
#include "src/platform/rollback_slots.h"

namespace {

// The engine's start-up, once the running build is known.
void rb_startup() {
    // The store's exclusion and sync tables for the running build, which is identified by now.
    rb_state_startup();
    // The random layer's addresses and initial streams must exist before the frame boundary's
    // first installation attempt and before any reseed pins them.
    rb_rand_static_init();
    // The sound commands' table is read by the sound detours, which go in when a rollback mode
    // starts; mapped here so that their addresses exist before any of them.
    rb_sound_commands_static_init();
}

// The tracers' stubs go in once, when the table is filled and before any guest thread dispatches
// through it; whatever the lower layers put there first stays behind them.
void rb_syscalls_filled() {
    rb_ktrace_init();
    const char* trace = env_get("QV_RB_TRACE");
    if (hook_rb_mode() == RB_MODE_TEST && trace && trace[0] == '1') rb_sctrace_install(&lv2_syscall_table);
}

} // namespace

constinit const PlatformRollbackSlots platform_rollback_slots = {
    .startup = rb_startup,
    .rand_init = rb_rand_init,
    .rand_reseed = rb_rand_reseed,
    .sound_heap_init = rb_sound_heap_init,
    .rand_save = rb_rand_save,
    .rand_load = rb_rand_load,
    .sound_init = rb_sound_init,
    .sound_mode = rb_sound_mode,
    .sound_frame = rb_sound_frame,
    .sound_reset = rb_sound_reset,
    .syscalls_filled = rb_syscalls_filled,
    .ktrace_icall = rb_ktrace_icall,
    .measure_frame = rb_survey_frame,
    .test_frame = rb_test_frame_hook,
    .net_wanted = nullptr,
    .net_present_commit = nullptr,
    .net_early_check = nullptr,
    .capsule_save = rb_capsule_save,
    .capsule_load = rb_capsule_load,
    .state_exclude = rb_state_exclude,
};
