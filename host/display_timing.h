#pragma once
// The desktop compositor's vblank clock, on the high-resolution counter's time base.
#include <cstdint>

// The last composed vblank and the refresh period (counter ticks); false when the compositor does
// not say (always on Linux, and on Windows without its library).
bool host_display_timing(int64_t* vblank_qpc, int64_t* refresh_period);
