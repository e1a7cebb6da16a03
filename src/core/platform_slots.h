#pragma once
// What the boot asks of the game integration hooks above it: their one ordered start-up list,
// run first after the argument check and before the game library is bound. The hooks define
// `core_platform_slots`; a null slot runs nothing (every address stays the reference build's; the
// system-call table stays as the kernel filled it).
struct CorePlatformSlots {
    void (*startup)(int argc, char** argv);
    // The system-call table has just been filled (after the frame timing log's wrappers), before
    // any guest thread runs: the rollback tracers put their stubs in front of it.
    void (*syscalls_filled)();
};
extern const CorePlatformSlots core_platform_slots;
