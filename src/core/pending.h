#pragma once
// Entry points of runtime layers that are not built yet. Callers use them where those layers will
// sit; each later layer moves its definition out of pending.cpp into its own unit.
#include <atomic>
#include <cstdint>

struct PpuContext;

// "func_XXXXXXXX+0x.." for the translated function that made the current host call, or "?".
const char* diag_describe_caller(char* out, unsigned out_len);
// Dumps of diagnostic reports, tagged.
void diag_guest_stack_dump(const PpuContext* ctx, const char* tag);
void diag_bctrl_ring_dump(uint32_t tid, const char* tag);
void diag_guest_chain_dump(const char* tag);
void diag_breadcrumb_dump(const char* tag);

// Boot steps, in boot order.
void sched_init_once();
void hle_register_cellfs();
void diag_milestone(const char* key);
void diag_milestone_kv(const char* key, long long value);
void diag_milestonef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void diag_guest_prof_thread(void*);
void watchdog_thread(void*);
void host_prof_thread(void* setting);
void debug_console_thread(void* command_path);
void sampler_start();
// What the library-call and system-call entries tell other layers.
uint32_t lv2_prx_export_lookup(uint32_t nid);  // guest OPD of a started module's export, 0 when none
void vm_guard_arm(uint32_t addr);
extern std::atomic<bool> sched_trace_on;
int64_t sched_qpc_now();
void sched_trace_at(uint16_t kind, uint32_t value, uint16_t tag, uint64_t timestamp);
// Starts a translated liblv2 with the process; its start descriptor, or 0 when there is none.
uint32_t lv2_prx_load_liblv2();

// Host thread policy, wait accounting and the scheduling trace. Until they are built, threads stay
// as created (each thread start sets up its floating-point environment itself), nothing is
// accounted and nothing traced.
enum SchedRole : uint32_t {
    SCHED_ROLE_PPU,
    SCHED_ROLE_MAIN,
    SCHED_ROLE_TICKER,
    SCHED_ROLE_SPU,
    SCHED_ROLE_SPURS,
    SCHED_ROLE_AUDIO,
    SCHED_ROLE_DECODER,
    SCHED_ROLE_TIMER,
    SCHED_ROLE_BG,
    SCHED_ROLE_VERTEX,
};
void sched_apply_thread_policy(uint32_t role, int32_t guest_priority, const char* name);
void sched_set_trace_tag(uint16_t tag);
void sched_trace_tid(uint16_t kind, uint32_t value, uint16_t tag);
int64_t sched_spin_qpc();
int64_t sched_wait_begin();
void sched_wait_end(uint32_t kind, int64_t start);
// Whether the scheduler's power saving is on.
bool sched_power_saving();
// Wait accounting per guest frame: the frame's start and its end at a guest flip.
void sched_wait_frame_mark();
void sched_wait_frame_clear();
bool sched_in_callback();
bool sched_subms_sleep(uint64_t us);
bool sched_timer_sleep(uint64_t us);
// The latency trace: whether it is on, and one event line (a letter and a formatted value).
bool sched_latency_enabled();
void sched_latency_event(char letter, const char* format, long value);

// RSX command front: the sleep hooks cellGcmSys installs (null until then).
extern int (*gcm_usleep_busy_hook)();
extern int (*gcm_short_sleep_hook)(uint64_t us);

// SPU runtime services that guest threads and event queues call.
bool spu_intr_is_handler_thread(uint64_t tid);
int32_t spu_intr_wait(uint64_t tid);
int32_t spu_interp_frame_rerun(int32_t queue_id, uint32_t work);
int64_t cellSpurs_queue_wait_help(int32_t queue_id);
void cellSpurs_queue_wait_done(int64_t token);

// System UI and game content: whether a system panel is on screen (it keeps the keys), and the
// game's own title (null when it has none).
int32_t sysui_panel_active();
const char* cellGame_get_title();
