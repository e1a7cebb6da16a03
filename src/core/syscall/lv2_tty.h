#pragma once
// The console's tty output (SYS_TTY_WRITE and SYS_TTY_WRITE_ALSO): the guest's text goes to standard output,
// with repeated short lines folded.
#include "src/core/syscall/syscall_table.h"

constexpr uint32_t LV2_TTY_MAX = 0x4000; // longer writes are clamped

// r4 buffer, r5 length, r6 where the length written goes. Answers 0.
int64_t lv2_tty_write(PpuContext* ctx, Lv2SyscallTable* t);
