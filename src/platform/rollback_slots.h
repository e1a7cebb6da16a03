#pragma once
// What the hooks ask of the rollback engine above them: its fixed tables for the running build,
// once the build is identified; the random layer (installation, reseeds, its saved form for
// capsules); the sound heap and sound in re-simulated frames; and what the rollback modes' glue,
// the cuts and the replay checkpoints call. The engine defines `platform_rollback_slots`; a null
// slot runs nothing and answers as its comment says.
#include <cstdint>
#include <vector>

#include "src/core/net_slots.h"

struct PpuContext;

struct PlatformRollbackSlots {
    void (*startup)();
    void (*rand_init)();
    void (*rand_reseed)(uint32_t record, uint32_t seed, bool pin);
    void (*sound_heap_init)();
    // The random generators' state; null: save and load fail.
    bool (*rand_save)(std::vector<uint8_t>* out);
    bool (*rand_load)(const std::vector<uint8_t>& blob, bool apply);
    // The sound layer: set-up, the mode (null: 1, the sound update runs in re-simulated frames),
    // the frame step and the reset after a restore.
    void (*sound_init)();
    int32_t (*sound_mode)();
    void (*sound_frame)(uint32_t frame, bool resimulated);
    void (*sound_reset)();
    // The system-call table has just been filled: the tracers' stubs go in; null: none.
    void (*syscalls_filled)();
    // The kernel-object tracer's look at an indirect call; null: it takes none.
    bool (*ktrace_icall)(PpuContext* ctx, uint32_t target);
    // The frame hooks of the measure and test modes; null test hook: the harness's start alone,
    // which installs the direct-call cut.
    void (*measure_frame)(const PpuContext* ctx);
    void (*test_frame)(PpuContext* ctx);
    // The rollback loop's wish for the write watch; null: false.
    bool (*net_wanted)();
    // The early commit at a presented flip and the early misprediction check; null: none.
    void (*net_present_commit)();
    bool (*net_early_check)();
    // The whole-state capsule and the state exclusions; null: capture and load fail.
    bool (*capsule_save)(std::vector<uint8_t>* out);
    bool (*capsule_load)(const std::vector<uint8_t>* capsule);
    bool (*state_exclude)(uint32_t address, uint32_t length);
    // The rollback netplay loop. Null slots: no loop runs or may run, the boundary settles the
    // frame it is given with the inputs left as they are, every prediction counts as right, no
    // frame's sync hash is known and nothing is deferred.
    bool (*net_config)();
    uint32_t (*net_start_frame)();
    bool (*net_running)();
    void (*net_start)(uint32_t frame);
    void (*net_stop)();
    uint32_t (*net_boundary)(uint32_t frame, bool scene_change, NetInput pads[2]);
    void (*net_loader_busy)(uint32_t frame, double waited_ms);
    void (*net_scene_barrier)(uint32_t frame);
    void (*net_reset_to)(uint32_t frame);
    void (*net_offer)();
    bool (*net_frame_hash)(uint32_t frame, uint64_t* hash);
    bool (*net_predictions_ok)(uint32_t frame);
    void (*net_set_wait_hook)(void (*wait)(bool tick_seen));
    bool (*net_early_pending)();
    void (*net_note_frame_post)();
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

inline bool hook_rb_net_config() {
    return platform_rollback_slots.net_config && platform_rollback_slots.net_config();
}
inline uint32_t hook_rb_net_start_frame() {
    return platform_rollback_slots.net_start_frame ? platform_rollback_slots.net_start_frame() : 0;
}
inline bool hook_rb_net_running() {
    return platform_rollback_slots.net_running && platform_rollback_slots.net_running();
}
inline void hook_rb_net_start(uint32_t frame) {
    if (platform_rollback_slots.net_start) platform_rollback_slots.net_start(frame);
}
inline void hook_rb_net_stop() {
    if (platform_rollback_slots.net_stop) platform_rollback_slots.net_stop();
}
inline uint32_t hook_rb_net_boundary(uint32_t frame, bool scene_change, NetInput pads[2]) {
    return platform_rollback_slots.net_boundary
               ? platform_rollback_slots.net_boundary(frame, scene_change, pads)
               : frame;
}
inline void hook_rb_net_loader_busy(uint32_t frame, double waited_ms) {
    if (platform_rollback_slots.net_loader_busy) platform_rollback_slots.net_loader_busy(frame, waited_ms);
}
inline void hook_rb_net_scene_barrier(uint32_t frame) {
    if (platform_rollback_slots.net_scene_barrier) platform_rollback_slots.net_scene_barrier(frame);
}
inline void hook_rb_net_reset_to(uint32_t frame) {
    if (platform_rollback_slots.net_reset_to) platform_rollback_slots.net_reset_to(frame);
}
inline void hook_rb_net_offer() {
    if (platform_rollback_slots.net_offer) platform_rollback_slots.net_offer();
}
inline bool hook_rb_net_frame_hash(uint32_t frame, uint64_t* hash) {
    return platform_rollback_slots.net_frame_hash && platform_rollback_slots.net_frame_hash(frame, hash);
}
inline bool hook_rb_net_predictions_ok(uint32_t frame) {
    return !platform_rollback_slots.net_predictions_ok || platform_rollback_slots.net_predictions_ok(frame);
}
inline void hook_rb_net_set_wait_hook(void (*wait)(bool tick_seen)) {
    if (platform_rollback_slots.net_set_wait_hook) platform_rollback_slots.net_set_wait_hook(wait);
}
inline bool hook_rb_net_early_pending() {
    return platform_rollback_slots.net_early_pending && platform_rollback_slots.net_early_pending();
}
inline void hook_rb_net_note_frame_post() {
    if (platform_rollback_slots.net_note_frame_post) platform_rollback_slots.net_note_frame_post();
}
