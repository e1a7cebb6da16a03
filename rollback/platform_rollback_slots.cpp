#include "rollback/state_store.h"
#include "src/platform/rollback_slots.h"

constinit const PlatformRollbackSlots platform_rollback_slots = {
    .startup = rb_state_startup,
    .ktrace_icall = nullptr,
};
