#pragma once
// The lv2 stack area (0xD0000000 to 0xE0000000) that guest stacks are taken from. Guest threads
// give theirs back when they end, so that a game creating a thread per match never runs out;
// guest-call stacks and TLS blocks are kept for the process's life.
#include <cstdint>

constexpr uint32_t LV2_STACK_AREA_BASE = 0xD0000000;
constexpr uint32_t LV2_STACK_AREA_LIMIT = 0xE0000000;
constexpr int LV2_STACK_AREA_FREE_RANGES = 128; // given-back ranges remembered apart

// Takes `bytes` from the area, the lowest given-back range that holds them first; false (and
// nothing taken) when they do not fit.
bool lv2_stack_area_take(uint32_t bytes, uint32_t* base);
// Returns a range that lv2_stack_area_take handed out; its neighbours merge with it.
void lv2_stack_area_give_back(uint32_t base, uint32_t bytes);
