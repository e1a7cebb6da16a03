#pragma once
// What the hooks ask of the rollback engine above them: its fixed tables for the running build
// once the build is identified, the random layer's installation and reseeds, and the sound heap.
// The engine defines `platform_rollback_slots`; a null slot does nothing.
#include <cstdint>

struct PlatformRollbackSlots {
    void (*startup)();
    void (*rand_init)();
    void (*rand_reseed)(uint32_t record, uint32_t seed, bool pin);
    void (*sound_heap_init)();
};
extern const PlatformRollbackSlots platform_rollback_slots;

inline void hook_rb_rand_init() {
    if (platform_rollback_slots.rand_init) platform_rollback_slots.rand_init();
}
inline void hook_rb_rand_reseed(uint32_t record, uint32_t seed, bool pin) {
    if (platform_rollback_slots.rand_reseed) platform_rollback_slots.rand_reseed(record, seed, pin);
}
inline void hook_rb_sound_heap_init() {
    if (platform_rollback_slots.sound_heap_init) platform_rollback_slots.sound_heap_init();
}
