#pragma once
// What the kernel asks of the command front above it: its system calls (sys_rsx). The command
// front defines `kernel_rsx_slots` (a constant table, whole before the first static initialiser
// runs); the kernel never names an RSX file. A null slot does nothing: the numbers stay
// unimplemented.
#include "src/core/syscall/syscall_table.h"

struct KernelRsxSlots {
    void (*register_syscalls)(Lv2SyscallTable* t);
};
extern const KernelRsxSlots kernel_rsx_slots;
