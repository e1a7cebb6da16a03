#pragma once
// The game integration hooks in their least form: the running edition is the reference edition,
// and every feature may run on it.
#include <cstdint>

uint32_t game_addr(uint32_t address, uint32_t length);
int32_t hook_feature_gate(const char* feature);
