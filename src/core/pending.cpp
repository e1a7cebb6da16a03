#include "src/core/pending.h"

void diag_guest_stack_dump(PpuContext*, const char*) {}
void diag_bctrl_ring_dump(uint32_t, const char*) {}
void diag_guest_chain_dump(const char*) {}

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

// Game library, indirect calls, executable loader and guest calls: being built.
PpuGameLibrary ppu_game;
int ppu_game_bind() { return 0; }
void ppu_recomp_register() {}
void ppu_function_insert(uint32_t, PpuHostFunction) {}
PpuHostFunction ppu_function_lookup(uint32_t) { return nullptr; }
uint32_t ppu_function_count() { return 0; }
uint32_t ppu_function_generation() { return 0; }
uint32_t ppu_host_pc_to_guest_uncached(uint64_t) { return 0; }
uint32_t ppu_host_pc_to_guest(uint64_t) { return 0; }
int sort_by_u64_key(const void*, const void*) { return 0; }
void ppu_drain_tail_calls(PpuContext*) {}
void ps3_indirect_call(PpuContext*) {}
void ppu_indirect_call_to(PpuContext*, uint32_t) {}
PpuIcallHook ppu_icall_hook;
PpuElfInfo ppu_elf;
uint32_t ppu_load_elf(const char*) { return 0; }
int ppu_run(uint32_t, uint32_t) { return 0; }
void ppu_thread_entry_trampoline(PpuContext*) {}
void (*g_ppu_thread_entry_trampoline)(PpuContext*);
void ppu_tls_block_free() {}
uint64_t guest_call(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }
uint64_t guest_call_ct(uint32_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                       uint64_t) {
    return 0;
}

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
