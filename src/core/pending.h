#pragma once
// Entry points of runtime layers that are not built yet. Callers use them where those layers will
// sit; each later layer moves its definition out of pending.cpp into its own unit.
#include <atomic>
#include <cstdint>

struct PpuContext;
struct SpuContext;

// "func_XXXXXXXX+0x.." for the translated function that made the current host call, or "?".
const char* diag_describe_caller(char* out, unsigned out_len);
// Dumps of diagnostic reports, tagged.
void diag_guest_stack_dump(const PpuContext* ctx, const char* tag);
void diag_bctrl_ring_dump(uint32_t tid, const char* tag);
void diag_guest_chain_dump(const char* tag);
void diag_breadcrumb_dump(const char* tag);

// Boot steps, in boot order.
void diag_milestone(const char* key);
void diag_milestone_kv(const char* key, long long value);
void diag_milestonef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void diag_guest_prof_thread(void*);
void watchdog_thread(void*);
void host_prof_thread(void* setting);
void debug_console_thread(void* command_path);
void sampler_start();
// What the library-call and system-call entries tell other layers.
void vm_guard_arm(uint32_t addr);


// SPU runtime services that guest threads and event queues call.
int64_t cellSpurs_queue_wait_help(int32_t queue_id);
void cellSpurs_queue_wait_done(int64_t token);

// SPURS task system calls: not built; the task returns to its link at once.
void spurs_task_syscall(SpuContext* ctx);
// SPURS: no port of a host SPURS kernel has a queue, no job sends events.
uint32_t spurs_port_queue(uint32_t port);
void spurs_note_job_event();
// System UI and game content: whether a system panel is on screen (it keeps the keys), and the
// game's own title (null when it has none).
int32_t sysui_panel_active();
const char* cellGame_get_title();
