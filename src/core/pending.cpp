#include "src/core/pending.h"

void diag_guest_stack_dump(const char*) {}
const char* diag_describe_caller(char*, unsigned) { return "?"; }

void sched_init_once() {}
void ppu_hle_init() {}
void hle_register_runtime_overrides() {}
void hle_register_cellfs() {}
void lv2_init_syscalls() {}
uint32_t hle_registered_count() { return 0; }
void diag_milestone(const char*) {}
void diag_milestone_kv(const char*, long long) {}
void diag_guest_prof_thread(void*) {}
void watchdog_thread(void*) {}
void host_prof_thread(void*) {}
void debug_console_thread(void*) {}
void sampler_start() {}

void ppu_fpenv_check(uint32_t, const char*) {}
uint32_t lv2_prx_load_liblv2() { return 0; }

// Kernel families not built yet: their numbers keep the table's default.
void lv2_register_ppu_thread(Lv2SyscallTable*) {}
void lv2_register_semaphore(Lv2SyscallTable*) {}
void lv2_register_mutex(Lv2SyscallTable*) {}
void lv2_register_cond(Lv2SyscallTable*) {}
void lv2_register_rwlock(Lv2SyscallTable*) {}
void lv2_register_lwsync(Lv2SyscallTable*) {}
void lv2_register_timer(Lv2SyscallTable*) {}
void lv2_register_event(Lv2SyscallTable*) {}
int32_t lv2_thread_main_init() { return 1; }
