#pragma once
// The stand-in's SPURS jobs: a job chain walked every frame on the instance of title/game/spurs.cpp,
// its completion events on an attached lv2 event queue, and a lock-free and a simple queue.
#include "title/game/guest_abi.h"

namespace title {

// The jobs' translated code, registered by the fingerprints of their bytes.
void register_jobs_programs();
// After spurs_begin: the queue attached, the chain, its guard and the queues made.
bool jobs_begin(PpuContext* ctx);
// A frame: inputs laid out, one walk, its twelve events taken and its results checked; one entry
// through each queue.
bool jobs_frame(PpuContext* ctx, uint32_t frame);
// Before spurs_end: the chain shut down and joined, the queue detached. Prints the jobs line. The
// queue task counted every pass of the loop; the walks, in the state, the frames that remain.
bool jobs_end(PpuContext* ctx, uint32_t passes, uint32_t frames, bool healthy);

} // namespace title
