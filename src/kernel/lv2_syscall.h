#pragma once
// How the kernel fills the system-call table: the boot step and the family registrars.
#include "src/core/syscall/syscall_table.h"

// Boot step: fills the table, then registers the SPU image functions as context handlers.
void lv2_init_syscalls();
// Fills the table: defaults, the ENOSYS numbers, the families in their order, single entries.
void lv2_syscall_table_init(Lv2SyscallTable* t);

// Family registrars: each installs its family's entries into the table.
void lv2_register_process(Lv2SyscallTable* t);        // process id, exit, lock-line check, SDK version
void lv2_register_single_entries(Lv2SyscallTable* t); // tty read, two clearing calls, answer-0 calls
void lv2_register_ppu_thread(Lv2SyscallTable* t);
void lv2_register_semaphore(Lv2SyscallTable* t);
void lv2_register_mutex(Lv2SyscallTable* t);
void lv2_register_cond(Lv2SyscallTable* t);
void lv2_register_rwlock(Lv2SyscallTable* t);
void lv2_register_lwsync(Lv2SyscallTable* t); // lightweight mutexes and conditions
void lv2_register_timer(Lv2SyscallTable* t);
void lv2_register_time(Lv2SyscallTable* t);  // sleeps, wall clock, time zone, timebase frequency
void lv2_register_event(Lv2SyscallTable* t); // event queues and ports
void lv2_register_event_flag(Lv2SyscallTable* t);
void lv2_register_memory(Lv2SyscallTable* t); // sys_memory, containers and the memory mapper
void lv2_register_vm(Lv2SyscallTable* t);     // virtual-memory areas
void lv2_register_fs(Lv2SyscallTable* t);     // files and folders (801 to 820)
void lv2_prx_register_syscalls(Lv2SyscallTable* t); // title id and PRX modules
