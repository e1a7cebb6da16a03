// The hooks' answers to what the display below them asks.
#include "display/platform_slots.h"
#include "src/platform/qv_addr.h"

constinit const DisplayPlatformSlots display_platform_slots = {
    .game_addr = game_addr,
    .hook_feature_gate = hook_feature_gate,
};
