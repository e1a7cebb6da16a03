/*
 * Passes addresses through unchanged and answers 1 for every feature.
 */
#include "src/platform/game_hooks.h"

uint32_t game_addr(uint32_t address, uint32_t) {
    return address;
}

int32_t hook_feature_gate(const char*) {
    return 1;
}
