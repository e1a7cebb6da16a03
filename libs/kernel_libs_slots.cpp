// The system libraries' answer to what the kernel below them asks. A constant table: whole before
// the first static initialiser runs.
#include "libs/sysPrxForUser.h"
#include "src/kernel/libs_slots.h"

constinit const KernelLibsSlots kernel_libs_slots = {.process_exit = sys_process_exit};
