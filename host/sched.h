#pragma once
// Host scheduling: the processors' shape, thread placement and priority, power facts, load and
// clock readings, and a precise sleep. Every call reports what it could not do and never fails the
// caller; the runtime decides above this seam and only acts through it.
#include <cstddef>
#include <cstdint>

constexpr int HOST_CPU_SETS_MAX = 256;

// One logical processor as the host's CPU-set table describes it.
struct SchedCpuSet {
    uint32_t id;                 // the host's CPU-set id (the processor number on Linux)
    uint8_t logical_processor;   // only numbers below 64 take part in masks
    uint8_t core;                // core index
    uint8_t cache_group;         // last-level-cache index
    uint8_t efficiency_class;    // higher is faster
    uint8_t scheduling_class;    // ranking hint
    uint32_t l3_kb;              // 0 when unknown
};

// What the host says about its processors; the budget and the plan are decided from this alone.
struct SchedMachine {
    SchedCpuSet sets[HOST_CPU_SETS_MAX];
    int set_count;       // 0 when the host has no CPU-set information
    uint64_t affinity;   // the process's affinity mask; 0 when unreadable
    uint64_t active;     // the system's active processors
    int cores;           // cores that meet the affinity mask; 0 when unknown
    bool smt;            // some core runs more than one logical processor
};

void host_sched_read_machine(SchedMachine* out);

// Puts the calling thread at the priority a new thread starts with on Windows, normal: Linux threads
// inherit their creator's, which would carry a raised thread's priority into every thread it starts.
void host_sched_thread_begin();
// Thread priorities are the Windows numbers: -1, 0, 1, 2, 15. Returns false when refused.
bool host_sched_set_priority(int priority);
int host_sched_get_priority();
// CPU sets by id for the calling thread or the whole process (its existing and later threads).
// -1 when the host has no such call, else 1 applied or 0 refused.
int host_sched_set_thread_cpu_sets(const uint32_t* ids, int count);
int host_sched_set_process_cpu_sets(const uint32_t* ids, int count);
// -1 missing, 0 refused, 1 set.
int host_sched_set_ideal_processor(int logical_processor);
// Power throttling of the calling thread: eco true asks for the efficient mode, false for never
// throttled. -1 missing, 0 refused, 1 set.
int host_sched_set_thread_throttle(bool eco);
// Turns power throttling of the process off: -1 missing, 0 refused, 1 done.
int host_sched_process_throttle_off();
// Raises the priority class: 1 above normal, 2 high. False when refused or missing.
bool host_sched_set_priority_class(int level);
// Joins the calling thread to a multimedia task: -1 missing, 0 refused, 1 joined.
int host_sched_join_media_task(const char* task);
// The calling thread's name as debuggers show it; false when the host cannot name threads.
bool host_sched_set_description(const char* utf8);

// Power facts. A battery that powers only a device (a mouse) is no battery here.
enum HostBattery { HOST_BATTERY_UNKNOWN, HOST_BATTERY_NONE, HOST_BATTERY_PRESENT };
struct HostPowerStatus {
    int ac;               // 1 on mains, 0 on battery, -1 unknown
    HostBattery battery;
    int percent;          // 0 to 100, -1 unknown
    bool saver;           // the system's battery saver is on
};
bool host_power_status(HostPowerStatus* out);
// The active power plan: whether it is the system's power-saving plan, and its name.
bool host_power_plan_is_saver();
bool host_power_plan_name(char* out, size_t cap);
bool host_cpu_name(char* out, size_t cap);
// Highest maximum clock and lowest nonzero clock limit of the processors, in MHz.
bool host_cpu_clock_limits(uint32_t* max_mhz, uint32_t* limit_mhz);
int host_cpu_count();
// System busy time (kernel plus user less idle) and this process's time, in 100 ns units.
bool host_cpu_times(uint64_t* system_busy, uint64_t* process);
// The processors' actual clock: open once (false when the host cannot), then sample as often as
// wanted: performance in percent of base and the base frequency in MHz.
bool host_cpu_clock_open();
bool host_cpu_clock_sample(double* percent, double* base_mhz);

// Sleeps the calling thread for `us` microseconds on a high-resolution timer of its own, made on
// first use and freed when the thread ends. False when no timer could be made or set.
bool host_hires_wait(uint64_t us);
// The processor's spin-wait hint, and giving the processor to another ready thread.
void host_cpu_relax();
void host_yield();
