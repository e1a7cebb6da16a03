#include "src/core/pending.h"

void diag_guest_stack_dump(const PpuContext*, const char*) {}
void diag_bctrl_ring_dump(uint32_t, const char*) {}
void diag_guest_chain_dump(const char*) {}
const char* diag_describe_caller(char*, unsigned) { return "?"; }

void sched_init_once() {}
void hle_register_runtime_overrides() {}
void hle_register_cellfs() {}
void diag_milestone(const char*) {}
void diag_milestone_kv(const char*, long long) {}
void diag_milestonef(const char*, ...) {}
void diag_guest_prof_thread(void*) {}
void watchdog_thread(void*) {}
void host_prof_thread(void*) {}
void debug_console_thread(void*) {}
void sampler_start() {}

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

// Thread bookkeeping, PRX modules, memory watches and the scheduling trace: not built yet.
void lv2_thread_note_caller(PpuContext*, uint32_t) {}
uint32_t lv2_prx_export_lookup(uint32_t) { return 0; }
void vm_guard_arm(uint32_t) {}
std::atomic<bool> sched_trace_on{false};
int64_t sched_qpc_now() { return 0; }
void sched_trace_at(uint16_t, uint32_t, uint16_t, uint64_t) {}
