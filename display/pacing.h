#pragma once
// What the runtime core asks of the display's pacing.
#include <atomic>
#include <cstdint>

// Host thread id of the vblank ticker; 0 before it starts.
extern std::atomic<uint32_t> ticker_host_tid;
// Body of the vblank ticker thread, started once by the boot with a 4 MB stack; never returns.
void pacing_vblank_ticker(void*);
// Parks the ticker between two passes (bounded wait) so that the process can end under it.
void pacing_ticker_park();
// Makes the pacing clock re-anchor its vblank deadlines.
void pacing_clock_new_epoch();
uint64_t pacing_clock_epoch();
