#pragma once
// The views every part of the renderer may start from: a heap of 1473 places whose place 0 holds
// a 1 x 1 opaque white texture (what a draw samples where the game bound nothing).
#include <cstdint>

constexpr uint32_t LD_STAGING_VIEWS = 1473;
constexpr uint32_t LD_WHITE_VIEW = 0;

struct LiveDrawContext;
// At bring-up: false when the heap or the texture cannot be made (the renderer goes on without).
bool ld_staging_init(LiveDrawContext* c);
