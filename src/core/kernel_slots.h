#pragma once
// What the core asks of the guest kernel above it. The kernel defines `kernel_slots`; the core
// calls through it and never names a kernel file, so that includes point one way only.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

// A guest thread as the profilers see it, read without the thread lock.
struct KernelThreadView {
    uint32_t tid;
    uint32_t cia;
    const char* name;
};

struct KernelSlots {
    // Boot step: fills the system-call table.
    void (*init_syscalls)();
    // Takes the main guest thread's slot; its thread id.
    int32_t (*main_thread_init)();
    // Notes the guest function holding the host address `host_pc` as the last caller of the guest
    // thread running on `ctx`; contexts of no guest thread are passed over.
    void (*note_host_caller)(PpuContext* ctx, uint64_t host_pc);
    // The joinable guest threads (running, or finished and not yet joined), at most `max`; how
    // many were stored.
    uint32_t (*joinable_threads)(KernelThreadView* out, uint32_t max);
};
extern const KernelSlots kernel_slots;
