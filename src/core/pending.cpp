#include "src/core/pending.h"

void diag_guest_stack_dump(const PpuContext*, const char*) {}
void diag_bctrl_ring_dump(uint32_t, const char*) {}
void diag_guest_chain_dump(const char*) {}
void diag_breadcrumb_dump(const char*) {}
const char* diag_describe_caller(char*, unsigned) { return "?"; }

void sched_init_once() {}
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

void sched_apply_thread_policy(uint32_t, int32_t, const char*) {}
void sched_set_trace_tag(uint16_t) {}
void sched_trace_tid(uint16_t, uint32_t, uint16_t) {}
int64_t sched_spin_qpc() { return 0; }
int64_t sched_wait_begin() { return 0; }
void sched_wait_end(uint32_t, int64_t) {}
bool sched_power_saving() { return false; }
void sched_wait_frame_mark() {}
void sched_wait_frame_clear() {}
bool sched_in_callback() { return false; }
bool sched_subms_sleep(uint64_t) { return false; }
bool sched_timer_sleep(uint64_t) { return false; }
bool sched_latency_enabled() { return false; }
void sched_latency_event(char, const char*, long) {}

int (*gcm_usleep_busy_hook)() = nullptr;
int (*gcm_short_sleep_hook)(uint64_t) = nullptr;

bool spu_intr_is_handler_thread(uint64_t) { return false; }
int32_t spu_intr_wait(uint64_t) { return 0; }
int32_t spu_interp_frame_rerun(int32_t, uint32_t) { return 0; }
int64_t cellSpurs_queue_wait_help(int32_t) { return 0; }
void cellSpurs_queue_wait_done(int64_t) {}

// PRX modules, memory watches and the scheduling trace: not built yet.
uint32_t lv2_prx_export_lookup(uint32_t) { return 0; }
void vm_guard_arm(uint32_t) {}
std::atomic<bool> sched_trace_on{false};
int64_t sched_qpc_now() { return 0; }
void sched_trace_at(uint16_t, uint32_t, uint16_t, uint64_t) {}

int32_t sysui_panel_active() { return 0; }
const char* cellGame_get_title() { return nullptr; }
