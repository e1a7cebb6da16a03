#include "src/kernel/lv2_syscall.h"

Lv2SyscallTable lv2_syscall_table;
