#pragma once
// The lv2 stack area (0xD0000000 to 0xE0000000): a bump range that guest stacks are taken from
// and never given back.
#include <cstdint>

constexpr uint32_t LV2_STACK_AREA_BASE = 0xD0000000;
constexpr uint32_t LV2_STACK_AREA_LIMIT = 0xE0000000;

// Takes `bytes` from the area; false (and nothing taken) when they do not fit.
bool lv2_stack_area_take(uint32_t bytes, uint32_t* base);
