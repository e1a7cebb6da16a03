// The kernel's answers to what the core asks of it.
#include "src/core/kernel_slots.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_syscall.h"

constinit const KernelSlots kernel_slots = {
    lv2_init_syscalls,
    lv2_thread_main_init,
    lv2_thread_note_host_caller,
};
