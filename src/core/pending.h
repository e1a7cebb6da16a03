#pragma once
// Entry points of runtime layers that are not built yet. Callers use them where those layers will
// sit; each later layer moves its definition out of pending.cpp into its own unit.
#include <cstdint>

#include "src/core/elf_loader.h"
#include "src/core/game_library.h"
#include "src/core/guest_call.h"
#include "src/core/indirect_call.h"
#include "src/kernel/lv2_syscall.h"

// "func_XXXXXXXX+0x.." for the translated function that made the current host call, or "?".
const char* diag_describe_caller(char* out, unsigned out_len);
// The guest stack dump of a diagnostic report, tagged.
void diag_guest_stack_dump(const char* tag);

// Boot steps, in boot order.
void sched_init_once();
void ppu_hle_init();
void hle_register_runtime_overrides();
void hle_register_cellfs();
void lv2_init_syscalls();
uint32_t hle_registered_count();
void diag_milestone(const char* key);
void diag_milestone_kv(const char* key, long long value);
void diag_guest_prof_thread(void*);
void watchdog_thread(void*);
void host_prof_thread(void* setting);
void debug_console_thread(void* command_path);
void sampler_start();
int32_t lv2_thread_main_init();  // claims guest thread slot 1 for the boot thread; returns 1
// Reports and mends a host floating-point control word that is not the guest's.
void ppu_fpenv_check(uint32_t mxcsr, const char* label);
// Starts a translated liblv2 with the process; its start descriptor, or 0 when there is none.
uint32_t lv2_prx_load_liblv2();
