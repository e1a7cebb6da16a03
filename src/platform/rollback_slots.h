#pragma once
// What the hooks ask of the rollback engine above them: its fixed tables for the running build
// once the build is identified, the random layer (installation, reseeds, its saved form for
// capsules), the sound heap and sound in re-simulated frames. The engine defines
// `platform_rollback_slots`; a null slot does nothing, and a null `sound_mode` answers the default
// mode (1: the sound update runs in re-simulated frames).
#include <cstdint>
#include <vector>

struct PlatformRollbackSlots {
    void (*startup)();
    void (*rand_init)();
    void (*rand_reseed)(uint32_t record, uint32_t seed, bool pin);
    void (*sound_heap_init)();
    bool (*rand_save)(std::vector<uint8_t>* out);
    bool (*rand_load)(const std::vector<uint8_t>& blob, bool apply);
    void (*sound_init)();
    int32_t (*sound_mode)();
    void (*sound_frame)(uint32_t frame, bool resimulated);
    void (*sound_reset)();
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
inline bool hook_rb_rand_save(std::vector<uint8_t>* out) {
    return platform_rollback_slots.rand_save && platform_rollback_slots.rand_save(out);
}
inline bool hook_rb_rand_load(const std::vector<uint8_t>& blob, bool apply) {
    return platform_rollback_slots.rand_load && platform_rollback_slots.rand_load(blob, apply);
}
inline void hook_rb_sound_init() {
    if (platform_rollback_slots.sound_init) platform_rollback_slots.sound_init();
}
constexpr int32_t HOOK_RB_SOUND_MODE_DEFAULT = 1;
inline int32_t hook_rb_sound_mode() {
    return platform_rollback_slots.sound_mode ? platform_rollback_slots.sound_mode()
                                              : HOOK_RB_SOUND_MODE_DEFAULT;
}
inline void hook_rb_sound_frame(uint32_t frame, bool resimulated) {
    if (platform_rollback_slots.sound_frame) platform_rollback_slots.sound_frame(frame, resimulated);
}
inline void hook_rb_sound_reset() {
    if (platform_rollback_slots.sound_reset) platform_rollback_slots.sound_reset();
}
