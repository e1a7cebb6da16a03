#pragma once
// What the boot asks of the game integration hooks above it: their one ordered start-up list,
// run first after the argument check and before the game library is bound. The hooks define
// `core_platform_slots`; a null slot runs nothing (every address stays the reference build's).
struct CorePlatformSlots {
    void (*startup)(int argc, char** argv);
};
extern const CorePlatformSlots core_platform_slots;
