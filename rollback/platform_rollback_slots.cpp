#include "rollback/capsule.h"
#include "rollback/kernel_trace.h"
#include "rollback/net_loop.h"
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
    // The loop's guest words for the running build; its cost window starts empty.
    rb_net_map_addresses();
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
    .net_wanted = rb_net_wanted,
    .net_present_commit = rb_net_present_commit,
    .net_early_check = rb_net_early_check,
    .capsule_save = rb_capsule_save,
    .capsule_load = rb_capsule_load,
    .state_exclude = rb_state_exclude,
    .net_config = rb_net_config,
    .net_start_frame = rb_net_start_frame,
    .net_running = rb_net_running,
    .net_start = rb_net_start,
    .net_stop = rb_net_stop,
    .net_boundary = rb_net_boundary,
    .net_loader_busy = rb_net_loader_busy,
    .net_scene_barrier = rb_net_scene_barrier,
    .net_reset_to = rb_net_reset_to,
    .net_offer = rb_net_offer,
    .net_frame_hash = rb_net_frame_hash,
    .net_predictions_ok = rb_net_predictions_ok,
    .net_set_wait_hook = rb_net_set_wait_hook,
    .net_early_pending = rb_net_early_pending,
    .net_note_frame_post = rb_net_note_frame_post,
};
