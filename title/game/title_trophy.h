#pragma once
// The title's trophy set and its title user storage: registered before the frame loop, a frame
// counter in a TUS variable, trophy 1 unlocked after the loop (once, whatever the run).
#include <cstdint>

#include "title/game/guest_abi.h"

namespace title {

void title_trophy_begin(PpuContext* ctx);
void title_trophy_frame(PpuContext* ctx);
// Records RES_TROPHY_OK: the frame counter against `frames`, the main draw pass's runs.
void title_trophy_end(PpuContext* ctx, uint32_t frames);

} // namespace title
