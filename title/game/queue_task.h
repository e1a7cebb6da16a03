#pragma once
// The consumer of the jobs' two SPURS queues: a third task of the taskset (registered) that pops
// the lock-free and the simple queue with its own lock-line commands, parks as their waiter when
// they are empty, and checks every entry against the frame it belongs to.
#include "title/game/guest_abi.h"

namespace title {

// The task's translated code, registered by the fingerprint of its ELF.
void register_queue_task();
// After the queues are made, last of the jobs' start: the task created with its argument (once
// created, queue_task_end must run, or the taskset's join waits for it). `stored`: the simple
// queue's pushes store their entries (else the task pops the lock-free queue alone).
bool queue_task_begin(PpuContext* ctx, bool stored);
// Pushes `entry` onto the lock-free queue, waiting while the task has not yet made room (a loaded
// machine may run it late): false when the queue stayed full for kSpursWaitUs (a task that never
// runs).
bool queue_task_push(PpuContext* ctx, uint32_t entry);
// The quit entry pushed, the task joined, its tally checked: every pass's entries came through,
// none was wrong.
bool queue_task_end(PpuContext* ctx, uint32_t passes, bool stored);

} // namespace title
