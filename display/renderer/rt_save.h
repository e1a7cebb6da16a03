#pragma once
// RTT_SAVERT: one off-screen render target (named by its RSX offset) read back once a run, after
// RTT_SAVERT_SKIP + 60 frames or RTT_SAVERT_AFTER seconds, and written to rt_save.bmp in the
// working folder (RTT_SAVEA: alpha in the red byte).
#include <cstdint>

// The replay's step after its passes, on the open list: whether the target is due, and its copy
// queued when it is.
void d3d12_rt_save_check();
// After the list ran: the file of a queued copy; `waited` when the frame dump already drained the GPU.
void d3d12_rt_save_write(bool waited);
