#include "src/core/pending.h"

uint32_t ppu_host_pc_to_guest_uncached(uint64_t) { return 0; }
void diag_guest_stack_dump(const char*) {}

int ppu_game_bind() { return 0; }
void sched_init_once() {}
uint32_t ppu_load_elf(const char*) { return 0; }  // no executable loader yet: every load fails
void ppu_recomp_register() {}
void ppu_hle_init() {}
void hle_register_runtime_overrides() {}
void hle_register_cellfs() {}
void lv2_init_syscalls() {}
uint32_t ppu_function_count() { return 0; }
uint32_t hle_registered_count() { return 0; }
void diag_milestone(const char*) {}
void diag_milestone_kv(const char*, long long) {}
uint64_t guest_call(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}
void diag_guest_prof_thread(void*) {}
void watchdog_thread(void*) {}
void host_prof_thread(void*) {}
void debug_console_thread(void*) {}
void sampler_start() {}
int ppu_run(uint32_t, uint32_t) { return 0; }
