#pragma once
// What the hooks ask of the rollback engine above them: its fixed tables for the running build,
// once the build is identified, and what the rollback modes' glue calls. The engine defines
// `platform_rollback_slots`; a null slot runs nothing and answers as its comment says.
#include <cstdint>

struct PpuContext;

struct PlatformRollbackSlots {
    void (*startup)();
    // The kernel-object tracer's look at an indirect call; null: it takes none.
    bool (*ktrace_icall)(PpuContext* ctx, uint32_t target);
};
extern const PlatformRollbackSlots platform_rollback_slots;
