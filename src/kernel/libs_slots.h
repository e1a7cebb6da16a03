#pragma once
// What the kernel asks of the system libraries above it: the process exit, which the user-process
// library owns (exit code record, parking switches, exit handlers). The library defines
// `kernel_libs_slots` (a constant table, whole before the first static initialiser runs); the
// kernel never names a library file. A null slot ends the host process with the code, unrecorded.
#include <cstdint>

struct KernelLibsSlots {
    // Records the guest's exit code and ends the process with it; does not return.
    void (*process_exit)(int32_t code);
};
extern const KernelLibsSlots kernel_libs_slots;

// The process id the guest sees.
constexpr uint32_t SYS_PROCESS_ID = 1001;
