#pragma once
// Entry points of runtime layers that are not built yet. Callers use them where those layers will
// sit; each later layer moves its definition out of pending.cpp into its own unit.
#include <cstdint>

// Guest function containing a host code address of the game library (0 when none).
uint32_t ppu_host_pc_to_guest_uncached(uint64_t host_pc);
// The guest stack dump of a diagnostic report, tagged.
void diag_guest_stack_dump(const char* tag);

// Boot steps, in boot order.
int ppu_game_bind();                        // 0 bound, else the failure's exit code
void sched_init_once();
uint32_t ppu_load_elf(const char* path);    // entry OPD address, 0 when loading failed
void ppu_recomp_register();
void ppu_hle_init();
void hle_register_runtime_overrides();
void hle_register_cellfs();
void lv2_init_syscalls();
uint32_t ppu_function_count();
uint32_t hle_registered_count();
void diag_milestone(const char* key);
void diag_milestone_kv(const char* key, long long value);
uint64_t guest_call(uint32_t opd, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                    uint64_t a6, uint64_t a7);
void diag_guest_prof_thread(void*);
void watchdog_thread(void*);
void host_prof_thread(void* setting);
void debug_console_thread(void* command_path);
void sampler_start();
int ppu_run(uint32_t entry_opd, uint32_t stack_top);  // 0 when the entry returned
