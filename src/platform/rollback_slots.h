#pragma once
// What the hooks' start-up list asks of the rollback engine above them: its fixed tables for the
// running build, once the build is identified. The engine defines `platform_rollback_slots`; a null
// slot runs nothing.
struct PlatformRollbackSlots {
    void (*startup)();
};
extern const PlatformRollbackSlots platform_rollback_slots;
