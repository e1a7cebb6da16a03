#pragma once
// The system-call entry: every `sc` of translated code arrives here with the number in r11.
#include "host/export.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/syscall/syscall_table.h"

// Runs system call r11 for the calling guest thread; the result is in r3. Numbers without a handler
// answer 0.
extern "C" QVRA_EXPORT void lv2_syscall(PpuContext* ctx);

// The handler of a call the entry answers itself, whatever the table holds for it; null for every
// other number.
Lv2SyscallHandler lv2_entry_own_answer(uint64_t number);

// Runs the table entry of r11 and stores its result in r3: 1 when a handler ran, 0 when the
// number is beyond the table or its entry is empty or the "unimplemented" default.
int lv2_dispatch(PpuContext* ctx);
