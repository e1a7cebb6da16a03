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
    // The guest thread table's bytes: a context outside them belongs to no guest thread.
    const void* thread_table;
    uint64_t thread_table_bytes;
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

// Notes the host return address `host_pc` of a system or library call as the last caller of the
// guest thread running on `ctx`. The calling host thread's own guest thread is noted here without a
// call (a thread of no slot into a word nobody reads); a context of another slot is left to the
// kernel, and one of no slot (a callback's) is passed over.
inline void core_note_caller(const ThreadRuntimeState& ts, PpuContext* ctx, uint64_t host_pc) {
    if (__builtin_expect(ctx == ts.own_thread_context, 1)) {
        ts.own_thread_caller->store(host_pc, std::memory_order_relaxed);
        return;
    }
    const KernelSlots& k = kernel_slots;
    if (reinterpret_cast<uintptr_t>(ctx) - reinterpret_cast<uintptr_t>(k.thread_table) < k.thread_table_bytes)
        k.note_host_caller(ctx, host_pc);
}
