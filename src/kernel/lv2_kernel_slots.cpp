// The kernel's answers to what the core asks of it.
#include "src/core/kernel_slots.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_syscall.h"

namespace {

// Fills `out` with joinable and finished threads, up to `max`, and returns the count. States are
// read one by one without a lock, so the list is only a snapshot.
uint32_t joinable_threads(KernelThreadView* out, uint32_t max) {
    uint32_t n = 0;
    for (Lv2PpuThread& t : lv2_thread_table) {
        int32_t state = t.state.load(std::memory_order_relaxed);
        if (n == max || (state != LV2_THREAD_JOINABLE && state != LV2_THREAD_FINISHED)) continue;
        out[n++] = {static_cast<uint32_t>(t.context.tid), static_cast<uint32_t>(t.context.cia), t.name};
    }
    return n;
}

} // namespace

// constinit has the table filled before any dynamic initialiser runs, so start-up code elsewhere
// can already use it.
constinit const KernelSlots kernel_slots = {
    .thread_table = &lv2_thread_storage.value,
    .thread_table_bytes = sizeof lv2_thread_storage.value,
    .init_syscalls = lv2_init_syscalls,
    .main_thread_init = lv2_thread_main_init,
    .note_host_caller = lv2_thread_note_host_caller,
    .joinable_threads = joinable_threads,
};
