#pragma once
// The presses the pad reads see: one line per press, when it is let go (or at the end).
#include "title/game/guest_abi.h"

namespace title {

// `word` is what port holds now (digital1 | digital2 << 8), `frame` the loop's frame.
void press_line_note(PpuContext* ctx, uint32_t port, uint32_t word, uint32_t frame);
void press_line_end(PpuContext* ctx);
// Whether cellPadGetInfo lists a pad on `port` (scripted pads do, whatever cellPadGetInfo2 says).
bool pad_port_listed(PpuContext* ctx, uint32_t port);

} // namespace title
