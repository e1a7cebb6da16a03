// The command front's answer to what the kernel below it asks. A constant table: whole before the
// first static initialiser runs.
#include "rsx/sys_rsx.h"
#include "src/kernel/rsx_slots.h"

constinit const KernelRsxSlots kernel_rsx_slots = {.register_syscalls = sys_rsx_init};
