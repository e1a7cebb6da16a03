#pragma once
// The scheduling settings and the policy they give each thread role: pure decisions, tested on
// fake environments and plans.
#include <cstdint>
#include <string>

#include "src/core/sched/sched.h"
#include "src/core/sched/sched_plan.h"

constexpr int32_t SCHED_PRIO_AS_CREATED = 99;
constexpr int32_t SCHED_PRIO_TIME_CRITICAL = 15;
constexpr int32_t SCHED_PRIO_ABOVE_NORMAL = 1;
constexpr int32_t SCHED_PPU_HIGH_LIMIT = 255;      // guest priorities up to this are high
constexpr uint32_t SCHED_PRIO_PPUHI = 10;          // entry of `priority` for high-priority PPU threads
constexpr unsigned SCHED_TASK_CAP = 32;
constexpr unsigned SCHED_CPU_LIST_CAP = 24;

enum SchedSubms : int { SCHED_SUBMS_SPIN, SCHED_SUBMS_PAUSE, SCHED_SUBMS_TIMER };

struct SchedConfig {
    bool enabled;
    int32_t log;
    bool timer_sleeps;
    int32_t ppu_lo;
    bool ideal_enabled;
    bool place_enabled;
    bool subms_explicit;
    int subms_mode;
    int64_t spin_qpc;
    int32_t priority[SCHED_ROLES + 1];
    int32_t priority_ppu, priority_ppulo;
    char mmcss_task[SCHED_ROLES][SCHED_TASK_CAP];
    char cpu_list[SCHED_ROLES][SCHED_CPU_LIST_CAP];
    bool throttle;              // PS3_SCHED_THROTTLE
    char priority_class[16];
};

using SchedGetenv = const char* (*)(const char*);

const char* sched_role_name(uint32_t role);
// Reads the settings of an enabled policy (steps after PS3_SCHED and PS3_SCHED_LOG). The sleep
// mode's default needs the budget and the power decision.
void sched_config_read(SchedConfig* c, SchedGetenv get, int64_t frequency, int32_t budget, bool power_saving);
// "timer", "pause" or "spin".
const char* sched_subms_name(int mode);
// "as created", "%+d" or "time-critical".
void sched_priority_text(int32_t priority, char (&out)[16]);

enum SchedThrottle { SCHED_THROTTLE_NOT_SET, SCHED_THROTTLE_NEVER, SCHED_THROTTLE_ECO };

// What the policy gives one thread.
struct SchedThreadPolicy {
    uint32_t r;          // the role, with 10 and above as BG
    int32_t priority;    // SCHED_PRIO_AS_CREATED leaves it
    int slot;            // placement slot, -1 for none
    const char* mmcss;   // task to join, null for none
    const char* cpu_list;  // the role's own CPU list, null when the plan decides
    uint64_t plan_mask;  // the slot's plan mask when no CPU list is given
    int ideal;           // ideal processor, -1 for none
    SchedThrottle throttle;
    bool tag_own;        // PPU and MAIN carry their guest thread id as trace tag
};
SchedThreadPolicy sched_policy_decide(const SchedConfig& c, const SchedPlan& plan, bool power_saving, uint32_t role,
                                      int32_t guest_priority);

// What applying the policy gave, for the report.
struct SchedApplied {
    int priority_read;     // the thread's priority read back
    int mmcss;             // -1 missing, 0 refused, 1 joined
    int cpu_set;           // -1 not attempted, 0 failed, 1 ok
    int ideal;             // -1 not attempted, 0 failed, 1 ok
    int throttle;          // -1 missing, 0 refused, 1 set (when the policy sets it)
};
// The thread's report line, or nothing when it has none.
void sched_thread_report(const SchedConfig& c, const SchedThreadPolicy& p, const SchedApplied& a, const char* name,
                         int32_t guest_priority, std::string* out);
// The placement lines of the start-up summary.
void sched_placement_report(const SchedConfig& c, const SchedPlan& plan, std::string* out);
