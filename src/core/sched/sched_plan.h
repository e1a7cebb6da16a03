#pragma once
// The processor budget and the placement plan: which processors the game's latency-critical
// threads share, where workers run and how many of them start. Pure decisions on a SchedMachine.
#include <cstdint>
#include <string>

#include "host/sched.h"

constexpr int SCHED_SLOTS = 6;       // game thread, translation, sound core, other game threads, SPURS, vertex
constexpr int SCHED_IDEAL_SLOTS = 3;
constexpr int SCHED_MASK_LPS = 64;   // logical processors that masks can name
constexpr int SCHED_GAME_GROUP_MIN_CORES = 6;
constexpr unsigned SCHED_LP_TEXT_CAP = 96;

struct SchedBudget {
    int32_t budget;        // logical processors the runtime may use, at least 1
    int32_t budget_cores;  // at least 1
};

// The settings the plan reads, as given.
struct SchedPlanSettings {
    int32_t cpus;             // PS3_CPUS, 0 for none
    char sched_cpus[24];      // PS3_SCHED_CPUS
    char two_core;            // first character of PS3_TWO_CORE (0 unset)
    char two_core_own;        // first character of PS3_TWO_CORE_OWN
    char two_core_game[8];    // PS3_TWO_CORE_GAME, cut
    bool place_off;           // PS3_SCHED_PLACE starts with "0"
};

struct SchedPlan {
    int32_t processors, cores;
    bool smt;
    bool hybrid;
    int32_t top_class, p_cores, p_logical, e_cores;
    int32_t cache_groups, game_group, game_group_cores, game_group_logical;
    bool by_l3;
    uint32_t game_group_l3_kb;
    uint64_t all_mask, game_group_mask;
    bool small;
    uint64_t mask[SCHED_SLOTS];
    int32_t ideal[SCHED_IDEAL_SLOTS];
    int32_t budget_processors, budget_cores, spurs_workers, vertex_workers, idle_spin_us;
    bool two_core, two_core_own;
    uint64_t game_core_mask, worker_mask;
};

// The machine's CPU sets with the facts derived from them once.
struct SchedTopology {
    const SchedMachine* machine;
    uint8_t fast_cache_group;
    int core_list[HOST_CPU_SETS_MAX];  // indices into machine->sets, best core first
    int core_count;
};

void sched_settings_plan_read(SchedPlanSettings* out, const char* (*get)(const char*));
SchedBudget sched_budget_decide(const SchedMachine& m, int32_t cpus_setting);
void sched_topology_build(const SchedMachine& m, SchedTopology* out);
// The best CPU set of each core within the mask, best core first; returns how many.
int sched_rank_cores(const SchedTopology& t, uint64_t mask, int limit, int* out);
// The processors a CPU list selects; `restricts` false for empty and "all".
uint64_t sched_cpu_list_mask(const SchedTopology& t, const char* cpus, bool* restricts);
// CPU-set ids of a CPU list (at most HOST_CPU_SETS_MAX); 0 when it selects nothing.
int sched_cpu_list_to_sets(const SchedTopology& t, const char* cpus, uint32_t* ids);
// CPU-set ids of the processors in a mask.
int sched_mask_to_sets(const SchedTopology& t, uint64_t mask, uint32_t* ids);
void sched_plan_build(const SchedTopology& t, const SchedBudget& b, const SchedPlanSettings& s, bool power_saving,
                      SchedPlan* out);
// The plan with the worker numbers of the moment (power saving may have switched on since).
void sched_plan_query(const SchedPlan& plan, const SchedBudget& b, const SchedPlanSettings& s, bool power_saving,
                      SchedPlan* out);
// "0-3,8" for a mask; "all" when empty. Runs that would pass 95 characters are left out.
void sched_lp_list_text(uint64_t mask, char (&out)[SCHED_LP_TEXT_CAP]);
// The topology lines of the start-up summary.
void sched_topology_report(const SchedTopology& t, const SchedPlan& plan, std::string* out);
