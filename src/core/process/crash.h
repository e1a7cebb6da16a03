#pragma once
// The runtime's last words: short fixed-format reports on standard error for a crash, an abort
// signal, a guard-page hit and a host stack overflow, and the exit codes the launcher reads.
#include "host/fault.h"

void crash_unhandled_filter(const HostFault* fault);
void crash_on_sigabrt(int signal);
int crash_guard_page_handler(const HostFault* fault);
int crash_stack_overflow_handler(const HostFault* fault);
