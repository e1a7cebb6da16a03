#pragma once
// The stand-in's SPURS work: an instance with two workloads whose modules take a turn every frame,
// and a taskset whose two tasks answer every frame's signal, the second through an event flag.
#include "title/game/guest_abi.h"

namespace title {

// The translated module and task 0, registered by the fingerprints of their bytes.
void register_spurs_programs();
// Boot: the instance, its workloads, the taskset, its tasks and the event flag. True when every
// answer was right.
bool spurs_begin(PpuContext* ctx);
// A frame: both modules' turns, then the signal to task 0 and the wait on the flag, whose answers
// it checks.
bool spurs_frame(PpuContext* ctx, uint32_t frame);
// The end: the tasks quit and are joined, the workloads shut down (the hook's arguments checked)
// and removed, the instance finalized. Prints the SPURS line. True when all of that was right.
bool spurs_end(PpuContext* ctx, uint32_t frames, bool healthy);
// The workloads' shutdown-completion hook.
void f_spurs_shutdown_hook(PpuContext* ctx);

} // namespace title
