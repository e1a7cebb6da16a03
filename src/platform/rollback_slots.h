#pragma once
// What the hooks ask of the rollback engine above them: its fixed tables for the running build,
// once the build is identified, and what the rollback modes' glue, the cuts and the replay
// checkpoints call. The engine defines `platform_rollback_slots`; a null slot runs nothing and
// answers as its comment says.
#include <cstddef>
#include <cstdint>
#include <vector>

struct PpuContext;

struct PlatformRollbackSlots {
    void (*startup)();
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
    // The sound layer: set-up, the frame step, the mode (null: 0, the update is held while
    // re-simulating) and the reset after a restore.
    void (*sound_init)();
    void (*sound_frame)(uint32_t frame, bool resim);
    int32_t (*sound_mode)();
    void (*sound_reset)();
    // The whole-state capsule and the state exclusions; null: capture and load fail.
    bool (*capsule_save)(std::vector<uint8_t>* out);
    bool (*capsule_load)(const std::vector<uint8_t>* capsule);
    bool (*state_exclude)(uint32_t address, uint32_t length);
    // The random generators' state; null: save and load fail.
    bool (*rand_save)(std::vector<uint8_t>* out);
    bool (*rand_load)(const uint8_t* bytes, size_t size, bool apply);
};
extern const PlatformRollbackSlots platform_rollback_slots;
