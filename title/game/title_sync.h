#pragma once
// The title's synchronisation libraries: each frame's work sum from the workers to the main loop
// through a cellSyncQueue, a cellSyncBarrier phase both meet at, a hit log behind a cellSyncMutex, a move list on a cellSheap, one job on a
// cellSpursJobQueue, and each frame's beat on a cellSync2Semaphore (the worker that finishes the
// frame releases it, the main loop takes it).
#include "title/game/guest_abi.h"

namespace title {

// Before the loop's threads start.
void title_sync_begin(PpuContext* ctx);
// A worker, once an item, under the work lock: `last` for the frame's last item, whose worker hands
// the frame's sum to the main loop through the queue and arrives at the barrier.
void title_sync_worker(PpuContext* ctx, uint32_t frame, uint32_t value, bool last);
// The main loop, once a frame, after the workers finished it: the queue carries the game's frame,
// the job queue numbers its jobs by the loop's pass (a restore rewinds the first, not the second).
void title_sync_frame(PpuContext* ctx, uint32_t frame, uint32_t pass);
// After the loop's threads ended: the totals, checked, and the line.
void title_sync_end(PpuContext* ctx, uint32_t frames);

} // namespace title
