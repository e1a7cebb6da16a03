#include "src/core/pending.h"

#include "spu/context.h"

void diag_guest_stack_dump(const PpuContext*, const char*) {}
void diag_bctrl_ring_dump(uint32_t, const char*) {}
void diag_guest_chain_dump(const char*) {}
void diag_breadcrumb_dump(const char*) {}
const char* diag_describe_caller(char*, unsigned) { return "?"; }

void diag_milestone(const char*) {}
void diag_milestone_kv(const char*, long long) {}
void diag_milestonef(const char*, ...) {}
void diag_guest_prof_thread(void*) {}
void watchdog_thread(void*) {}
void host_prof_thread(void*) {}
void debug_console_thread(void*) {}
void sampler_start() {}

int64_t cellSpurs_queue_wait_help(int32_t) { return 0; }
void cellSpurs_queue_wait_done(int64_t) {}

// Memory watches: not built yet.
void vm_guard_arm(uint32_t) {}

void spurs_task_syscall(SpuContext*) {}
uint32_t spurs_port_queue(uint32_t) { return 0; }
void spurs_note_job_event() {}

int32_t sysui_panel_active() { return 0; }
const char* cellGame_get_title() { return nullptr; }
