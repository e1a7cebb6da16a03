#pragma once
// What the core asks of the display's pacing above it: the vblank ticker the boot starts and
// parks, the clock's re-anchoring and the ticker's thread id for the profilers. The display defines
// `core_pacing_slots`; the core calls through it and never names a display file. A null slot does
// nothing: no ticker thread is started or parked, the clock is left as it is, and the ticker's
// thread id reads 0; nothing wraps the system calls.
#include <atomic>
#include <cstdint>

struct CorePacingSlots {
    // Body of the vblank ticker thread (4 MB stack); never returns.
    void (*vblank_ticker)(void*);
    // Parks the ticker between two passes (bounded wait) so that the process can end under it.
    void (*ticker_park)();
    // Makes the pacing clock re-anchor its vblank deadlines.
    void (*clock_new_epoch)();
    // Host thread id of the vblank ticker; 0 before it starts.
    const std::atomic<uint32_t>* ticker_host_tid;
    // The system-call table has just been filled, before any guest thread runs: the frame timing
    // log puts its wrappers in front of its entries.
    void (*syscalls_filled)();
};
extern const CorePacingSlots core_pacing_slots;
