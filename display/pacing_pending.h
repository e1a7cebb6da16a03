#pragma once
// Entry points of the pacing clock, which is not built yet. The flip code calls them where the
// clock will sit; it moves their definitions out of pacing_pending.cpp when it lands.
#include <cstdint>

// At each flip made: stamps the guest-flip slot and writes the guest frame line.
void pacing_guest_flip_log();
// The guest flip handler ran for flip `seq` at counter time `qpc`.
void pacing_clock_flip_done(int64_t qpc, uint32_t seq);
