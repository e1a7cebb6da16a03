#pragma once
// The syscall timeline tracer: a generated stub in front of every handler of the system-call table,
// and while a window is open one timed line per system call of the main guest thread in the
// rollback log, so that a normal and a re-simulated frame can be set side by side.
#include <cstdint>

#include "src/core/syscall/syscall_table.h"

constexpr uint32_t RB_SCTRACE_LINES = 400; // calls written per window
constexpr int RB_SCTRACE_CHAIN = 4;
constexpr uint64_t RB_SCTRACE_THREAD = 1; // the main guest thread

// Puts stub N in front of every entry of `table` that holds a handler; only the first call acts.
void rb_sctrace_install(Lv2SyscallTable* table);
bool rb_sctrace_installed();
// Opens a window (restarting one that is open); returns whether one was open.
int rb_sctrace_begin(const char* label);
void rb_sctrace_end(const char* label);
int64_t rb_sctrace_syscall(int number, PpuContext* ctx, Lv2SyscallTable* table);
// The table as it was before, the tracer uninstalled (tests).
void rb_sctrace_uninstall(Lv2SyscallTable* table);
