#pragma once
// Power saving, decided once from the machine's facts, and the short machine reports. The facts
// come through a table of readers so that the decisions can be tested on fake machines.
#include <cstddef>
#include <cstdint>

#include "host/sched.h"

constexpr unsigned SCHED_REASON_CAP = 192;

struct SchedMachineFacts {
    bool (*power_status)(HostPowerStatus*);
    bool (*plan_is_saver)();
    bool (*plan_name)(char*, size_t);
    bool (*cpu_name)(char*, size_t);
    bool (*clock_limits)(uint32_t* max_mhz, uint32_t* limit_mhz);
};
extern const SchedMachineFacts sched_host_facts;

enum SchedPowerSource { SCHED_POWER_FORCED_OFF, SCHED_POWER_FORCED_ON, SCHED_POWER_AUTO };

struct SchedPowerDecision {
    bool saving;
    SchedPowerSource source;
    char reason[SCHED_REASON_CAP];
};

// A mobile processor by its marketing name: the model token's suffix says so.
bool sched_mobile_cpu_name(const char* name);
// The decision: PS3_LAPTOP first, then battery, battery saver, the power plan and the processor.
void sched_power_decide(const char* laptop_setting, const SchedMachineFacts& facts, SchedPowerDecision* out);
// The power situation in one text, cut at `cap`; held_back when the processors' clock is limited.
bool sched_power_text_from(const SchedMachineFacts& facts, char* out, uint32_t cap, int32_t* held_back);

// The load sampler: one step with the current readings (100 ns units). True when a line was written.
struct SchedLoadSample {
    uint64_t busy, game, now;
};
bool sched_load_step(SchedLoadSample* previous, SchedLoadSample now, int cpu_count, int32_t budget, char* out,
                     int32_t cap);
// The clock line from a sample: performance in percent and base frequency in MHz.
bool sched_clock_line(double percent, double base_mhz, char* out, int32_t cap);
