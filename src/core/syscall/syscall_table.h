#pragma once
// The system-call table that the entry dispatches through, and the kernel's error codes. The core
// holds the table; the kernel's registrars fill it at boot.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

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
    CELL_EBADF = 0x8001002A,        // a file-system descriptor that names no open file
    CELL_ENAMETOOLONG = 0x80010034, // a file-system path longer than the call can take whole
};

// A kernel error as the guest sees it in r3: sign-extended to 64 bits.
constexpr int64_t lv2_error(uint32_t code) {
    return static_cast<int32_t>(code);
}

// The default of every number. The system-call entry treats it as no handler (the guest gets 0);
// called directly it reports the number and answers ENOSYS.
int64_t lv2_syscall_unimplemented(PpuContext* ctx, Lv2SyscallTable* t);
