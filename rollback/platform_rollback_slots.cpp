#include "rollback/capsule.h"
#include "rollback/state_store.h"
#include "rollback/survey.h"
#include "src/platform/rollback_slots.h"

constinit const PlatformRollbackSlots platform_rollback_slots = {
    .startup = rb_state_startup,
    .ktrace_icall = nullptr,
    .measure_frame = rb_survey_frame,
    .test_frame = nullptr,
    .net_wanted = nullptr,
    .net_present_commit = nullptr,
    .net_early_check = nullptr,
    .sound_init = nullptr,
    .sound_frame = nullptr,
    .sound_mode = nullptr,
    .sound_reset = nullptr,
    .capsule_save = rb_capsule_save,
    .capsule_load = rb_capsule_load,
    .state_exclude = rb_state_exclude,
    .rand_save = nullptr,
    .rand_load = nullptr,
};
