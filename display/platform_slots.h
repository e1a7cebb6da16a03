#pragma once
// What the frame timing log asks of the game integration hooks above it. The hooks define
// `display_platform_slots`, a constant table, so that it is whole whenever the log starts (the
// hooks' start-up list starts it, after the build is identified). A null `game_addr` leaves
// addresses as they are; a null `hook_feature_gate` allows nothing.
#include <cstdint>

struct DisplayPlatformSlots {
    // The address in the running edition of an address of the reference edition.
    uint32_t (*game_addr)(uint32_t address, uint32_t length);
    // True when the feature may run on this build of the game.
    bool (*hook_feature_gate)(const char* feature);
};
extern const DisplayPlatformSlots display_platform_slots;
