#pragma once
// The two fighters that the pads move: P1 on port 0, P2 on port 1. Before the loop the title asks
// each input library what a game asks of it; every frame takes what the pad step read last and
// walks, strikes and rumbles.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

namespace title {

// The input libraries' answers before the loop; true when each was as expected.
bool input_checks(PpuContext* ctx);
// Both fighters at their start, full hp.
void pad_fighters_begin();
// One frame: each pad's last read, then the moves and strikes.
void pad_fighters_frame(PpuContext* ctx, uint32_t frame);
// The closing line of the fighters.
void pad_fighters_end(PpuContext* ctx);
// Fighter n's left edge, for the scene.
float pad_fighter_x(uint32_t n);

} // namespace title
