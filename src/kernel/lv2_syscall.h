#pragma once
// The lv2 system-call table and the kernel's error codes.
#include <cstdint>

#include "src/core/ppu_context.h"

constexpr int LV2_SYSCALL_COUNT = 1024;

struct Lv2SyscallTable;
// A handler reads its arguments from r3..r10 and returns the value for r3.
using Lv2SyscallHandler = int64_t (*)(PpuContext* ctx, Lv2SyscallTable* table);
struct Lv2SyscallTable {
    Lv2SyscallHandler entry[LV2_SYSCALL_COUNT];
};
extern Lv2SyscallTable lv2_syscall_table;

enum CellError : uint32_t {
    CELL_EAGAIN = 0x80010001,
    CELL_EINVAL = 0x80010002,
    CELL_ENOSYS = 0x80010003,
    CELL_ENOMEM = 0x80010004,
    CELL_ESRCH = 0x80010005,
    CELL_ENOENT = 0x80010006,
    CELL_ENOEXEC = 0x80010007,
    CELL_EDEADLK = 0x80010008,
    CELL_EPERM = 0x80010009,
    CELL_EBUSY = 0x8001000A,
    CELL_ETIMEDOUT = 0x8001000B,
    CELL_EFAULT = 0x8001000D,
    CELL_ESTAT = 0x8001000F,
    CELL_EISDIR = 0x80010012,
    CELL_ECANCELED = 0x80010013,
    CELL_EEXIST = 0x80010014,
    CELL_EISCONN = 0x80010015,
    CELL_ENOTCONN = 0x80010016,
};

// A kernel error as the guest sees it in r3: sign-extended to 64 bits.
constexpr int64_t lv2_error(uint32_t code) { return static_cast<int32_t>(code); }

// The default of every number. The system-call entry treats it as no handler (the guest gets 0);
// called directly it reports the number and answers ENOSYS.
int64_t lv2_syscall_unimplemented(PpuContext* ctx, Lv2SyscallTable* t);

// Boot step: fills the table, then registers the SPU image functions as context handlers.
void lv2_init_syscalls();
// Fills the table: defaults, the ENOSYS numbers, the families in their order, single entries.
void lv2_syscall_table_init(Lv2SyscallTable* t);

// Family registrars: each installs its family's entries into the table.
void lv2_register_process(Lv2SyscallTable* t);  // process id, exit, lock-line check, SDK version
void lv2_register_single_entries(Lv2SyscallTable* t);  // tty, two clearing calls, answer-0 calls
void lv2_register_ppu_thread(Lv2SyscallTable* t);
void lv2_register_semaphore(Lv2SyscallTable* t);
void lv2_register_mutex(Lv2SyscallTable* t);
void lv2_register_cond(Lv2SyscallTable* t);
void lv2_register_rwlock(Lv2SyscallTable* t);
void lv2_register_lwsync(Lv2SyscallTable* t);   // lightweight mutexes and conditions
void lv2_register_timer(Lv2SyscallTable* t);    // timers and time
void lv2_register_event(Lv2SyscallTable* t);    // event queues, ports and flags
void lv2_register_memory(Lv2SyscallTable* t);   // sys_memory, containers and the memory mapper
void lv2_register_vm(Lv2SyscallTable* t);       // virtual-memory areas
