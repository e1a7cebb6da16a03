#pragma once
// Host scheduling of the runtime's threads: every host thread declares a role when it starts and
// the policy turns the role into a priority, a place on the processors and a power class. Also the
// precise short sleeps, the main thread's wait accounting, and two diagnostic traces.
#include <atomic>
#include <cstdint>

struct SchedPlan;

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
constexpr uint32_t SCHED_ROLES = 10;

// Policy. sched_init_once reads the settings, applies the process-wide ones and prints the summary;
// every other entry calls it first.
void sched_init_once();
bool sched_enabled();
// First thing on every host thread of the runtime: guest priority 0 except for PPU and MAIN.
void sched_apply_thread_policy(uint32_t role, int32_t guest_priority, const char* name);

// Processor budget and placement.
int32_t sched_cpu_budget();
void sched_plan_get(SchedPlan* out);
int32_t sched_worker_count(uint32_t role);
int32_t sched_idle_spin_us();
bool sched_two_core_mode();

// Power saving and the machine reports.
bool sched_power_saving();
void sched_note_integrated_gpu(bool is_integrated, const char* adapter);
bool sched_integrated_gpu();
bool sched_power_text(char* out, uint32_t cap, int32_t* held_back);
bool sched_cpu_load_text(char* out, int32_t cap);
bool sched_clock_text(char* out, int32_t cap);
bool sched_main_thread_cpu_time(uint64_t* out);

// Sleeps, spins and wait accounting. Wait kinds: 0 GPU or display, 1 other blocking waits, 2 flips.
bool sched_subms_sleep(uint64_t us);
bool sched_timer_sleep(uint64_t us);
bool sched_hires_wait(uint64_t us);
int64_t sched_spin_qpc();
int64_t sched_wait_begin();
void sched_wait_end(uint32_t kind, int64_t start);
void sched_wait_frame_mark();
int64_t sched_wait_frame_clear();
void sched_wait_totals(uint64_t out[3]);
void sched_mark_in_callback(int enter);
bool sched_in_callback();

// The scheduling trace: 16-byte records of short events from every thread.
extern std::atomic<bool> sched_trace_on;
int64_t sched_qpc_now();
void sched_trace(uint16_t kind, uint32_t value);
void sched_trace_tid(uint16_t kind, uint32_t value, uint16_t tag);
void sched_trace_stamped(uint16_t kind, uint32_t value, uint64_t timestamp);
void sched_trace_at(uint16_t kind, uint32_t value, uint16_t tag, uint64_t timestamp);
void sched_set_trace_tag(uint16_t tag);

// The latency log: one text line per event, written off the producing thread.
bool sched_latency_enabled();
void sched_latency_event(char letter, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for producers that pass one value as a long.
void sched_latency_event(char letter, const char* format, long value);
void sched_latency_frame(uint32_t frame);
