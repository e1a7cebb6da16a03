/*
 * Connects the scheduling decisions to the running process: it reads the machine and settings,
 * builds the placement plan and applies it to the process and to threads. Results are made on
 * first use and depend on each other in one direction: plan() needs topology() and
 * sched_power_saving(), and init() draws on all three when scheduling is enabled.
 * sched_apply_thread_policy configures the thread that calls it and runs the initialization itself
 * if needed. Worker counts and the idle spin are queried anew on each call, so power saving that
 * switches on later is taken into account.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/sched.h"
#include "host/thread.h"
#include "src/core/process/env.h"
#include "src/core/process/fpenv.h"
#include "src/core/sched/sched.h"
#include "src/core/sched/sched_power.h"
#include "src/core/sched/sched_setting.h"
#include "src/core/sched/sched_state.h"
#include "src/core/sched/sched_trace.h"

SchedConfig sched_config;
std::atomic<int> sched_subms_mode{SCHED_SUBMS_SPIN};
constinit thread_local SchedThreadState sched_thread{};

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kPowerLineCap = 256;
constexpr int kClassAbove = 1;
constexpr int kClassHigh = 2;

// `topo` carries a pointer to a SchedMachine and is built from the `machine` beside it, so the
// object is kept at one address and handed out by reference.
struct Topology {
    SchedMachine machine;
    SchedTopology topo;
    SchedBudget budget;
    SchedPlanSettings settings;
};

// The machine is read once; the budget and topology follow from it.
const Topology& topology() {
    // Initialization of a local static runs once even when threads race for it. The object is
    // never freed, so threads still running at process exit can go on reading it.
    static const Topology* t = [] {
        auto* r = new Topology{};
        host_sched_read_machine(&r->machine);
        sched_settings_plan_read(&r->settings, sched_getenv);
        sched_topology_build(r->machine, &r->topo);
        // Has to come after the settings are read, because the budget takes the PS3_CPUS value
        // from them.
        r->budget = sched_budget_decide(r->machine, r->settings.cpus);
        return r;
    }();
    return *t;
}

// Filled inside g_power_once. sched_note_integrated_gpu may later replace the reason, while the
// source keeps the original decision.
SchedPowerDecision g_power;
// -1 until the decision is made, then 0 or 1. After that it can only go from 0 to 1.
std::atomic<int> g_power_saving{-1};
std::once_flag g_power_once;
std::atomic<bool> g_integrated{false};

const SchedPlan& plan() {
    // Built with the power state of the first call and then fixed; sched_plan_get passes the
    // current state to sched_plan_query instead.
    static const SchedPlan p = [] {
        SchedPlan r;
        const Topology& t = topology();
        sched_plan_build(t.topo, t.budget, t.settings, sched_power_saving(), &r);
        return r;
    }();
    return p;
}

std::atomic<bool> g_main_taken{false};
std::atomic<uint64_t> g_main_clock{0};
std::once_flag g_init;

void print(const std::string& text) { std::fputs(text.c_str(), stderr); }

// A PS3_SCHED_CPUS list that selects processors wins and ends the function. Otherwise the process
// is confined to the worker mask, but only with placement enabled and the game thread's core
// reserved in two-core mode.
void apply_process_settings(const SchedConfig& c) {
    if (c.throttle) {
        std::fprintf(stderr, "[sched] power throttling off: %s\n", host_sched_process_throttle_off() == 1 ? "yes" : "FAILED");
    }
    // Any text other than "above" or "high" gives 0 and leaves the process's priority class alone.
    int level = !std::strcmp(c.priority_class, "above") ? kClassAbove : !std::strcmp(c.priority_class, "high") ? kClassHigh : 0;
    if (level)
        std::fprintf(stderr, "[sched] priority class %s: %s\n", c.priority_class,
                     host_sched_set_priority_class(level) ? "ok" : "FAILED");
    const Topology& t = topology();
    uint32_t ids[HOST_CPU_SETS_MAX];
    const char* cpus = sched_getenv("PS3_SCHED_CPUS");
    char cut[SCHED_CPU_LIST_CAP];
    sched_setting_copy(cut, sizeof cut, cpus ? cpus : "all");
    int n = sched_cpu_list_to_sets(t.topo, cut, ids);
    if (n > 0) {
        int r = host_sched_set_process_cpu_sets(ids, n);
        // A negative result prints nothing, zero prints FAILED and a positive one ok.
        if (r >= 0)
            std::fprintf(stderr, "[sched] process CPU set %s (%lu logical processors): %s\n", cut,
                         static_cast<unsigned long>(n), r ? "ok" : "FAILED");
        return;
    }
    const SchedPlan& p = plan();
    if (!c.place_enabled || !p.two_core_own) return;
    n = sched_mask_to_sets(t.topo, p.worker_mask, ids);
    int r = host_sched_set_process_cpu_sets(ids, n);
    if (r < 0) return;
    char lps[SCHED_LP_TEXT_CAP];
    sched_lp_list_text(p.worker_mask, lps);
    std::fprintf(stderr, "[sched] process CPU set LP %s (2-core mode: the game thread's core kept free): %s\n", lps,
                 r ? "ok" : "FAILED");
}

void print_summary(const SchedConfig& c) {
    const Topology& t = topology();
    std::fprintf(stderr,
                 "[sched] CPU budget: %d logical processors, %d cores (affinity mask; PS3_CPUS); sub-ms sleeps: %s\n",
                 t.budget.budget, t.budget.budget_cores, sched_subms_name(c.subms_mode));
    if (g_power.saving)
        std::fprintf(stderr,
                     "[sched] power saving on (%s): fewer worker threads, no spinning waits, background threads on "
                     "EcoQoS -- the game logic and its 60 fps are unchanged\n",
                     g_power.reason);
    else
        std::fprintf(stderr, "[sched] power saving off (%s)\n",
                     g_power.source == SCHED_POWER_FORCED_OFF
                         ? "PS3_LAPTOP=0: launcher Settings -> Power saving Off, or a PS3_LAPTOP line in its extra "
                           "settings or in Windows' environment"
                         : "no battery, no mobile processor; integrated graphics are checked when the renderer starts");
    char power[kPowerLineCap];
    if (sched_power_text(power, sizeof power, nullptr)) std::fprintf(stderr, "[power] %s\n", power);
    std::string lines;
    // The topology lines use the fixed plan, while the placement report below gets the plan with
    // the current worker numbers.
    sched_topology_report(t.topo, plan(), &lines);
    SchedPlan now;
    sched_plan_get(&now);
    sched_placement_report(c, now, &lines);
    print(lines);
}

// Runs inside call_once, so nothing called from here on this thread may go back through
// sched_init_once: it would wait for itself. That is why the helpers use topology() and plan()
// directly.
void init() {
    SchedConfig& c = sched_config;
    c.enabled = sched_setting_switch(sched_getenv("PS3_SCHED"));
    c.log = sched_setting_int(sched_getenv("PS3_SCHED_LOG"), 0);
    const char* trace = sched_getenv("PS3_SCHED_TRACE");
    // Opened before the enabled test, so a trace can also be taken with PS3_SCHED=0. The writer
    // thread it starts waits in sched_init_once until this function returns.
    if (trace && *trace) sched_trace_open(trace);
    if (!c.enabled) {
        std::fputs("[sched] PS3_SCHED=0: stock thread scheduling\n", stderr);
        return;
    }
    sched_config_read(&c, sched_getenv, sched_qpc_frequency(), topology().budget.budget, sched_power_saving());
    sched_subms_mode.store(c.subms_mode);
    plan();
    apply_process_settings(c);
    print_summary(c);
}

// An explicit CPU list takes precedence over the plan's mask. The result is -1 when there was
// nothing to set or the host call returned a negative value, otherwise the host's own result.
int apply_cpu_sets(const SchedThreadPolicy& p) {
    uint32_t ids[HOST_CPU_SETS_MAX];
    const SchedTopology& t = topology().topo;
    int n = p.cpu_list ? sched_cpu_list_to_sets(t, p.cpu_list, ids) : sched_mask_to_sets(t, p.plan_mask, ids);
    if (!n) return -1;
    int r = host_sched_set_thread_cpu_sets(ids, n);
    return r < 0 ? -1 : r;
}

} // namespace

// Ticks per second of the steady clock; a nanosecond period of 1/1,000,000,000 gives
// 1,000,000,000.
int64_t sched_qpc_frequency() { return Clock::period::den / Clock::period::num; }
int64_t sched_qpc_now() { return Clock::now().time_since_epoch().count(); }
const char* sched_getenv(const char* name) { return env_get(name); }

void sched_init_once() { std::call_once(g_init, init); }

bool sched_enabled() {
    sched_init_once();
    return sched_config.enabled;
}

// Must run on the thread being configured, since the host calls act on the caller and sched_thread
// is thread-local.
void sched_apply_thread_policy(uint32_t role, int32_t gp, const char* name) {
    ppu_fpenv_thread_init(name);
    sched_init_once();
    const SchedConfig& c = sched_config;
    // With scheduling disabled the decision uses an empty plan and no power saving. The trace tag,
    // description and priority are still applied below, but placement, throttling and the report
    // are not.
    SchedThreadPolicy p = sched_policy_decide(c, c.enabled ? plan() : SchedPlan{}, c.enabled && sched_power_saving(), role, gp);
    // The role is combined with the 0x100 marker, so role 3 is tagged 0x103. A policy with tag_own
    // starts at 0 instead.
    sched_thread.trace_tag = p.tag_own ? 0 : static_cast<uint16_t>(SCHED_TAG_ROLE | p.r);
    // The role is tested first so that other threads cannot claim the flag, and the exchange lets
    // only the first main thread register its CPU clock.
    if (p.r == SCHED_ROLE_MAIN && !g_main_taken.exchange(true)) {
        sched_thread.wait_counted = 1;
        g_main_clock.store(host_thread_cpu_clock_self());
    }
    if (name && *name) host_sched_set_description(name);
    host_sched_thread_begin();
    if (p.priority != SCHED_PRIO_AS_CREATED) host_sched_set_priority(p.priority);
    if (!c.enabled) return;
    // In these results -1 also stands for a step the policy did not ask for, which keeps it apart
    // from a host call that returned 0.
    SchedApplied a{};
    a.mmcss = p.mmcss ? host_sched_join_media_task(p.mmcss) : -1;
    a.cpu_set = apply_cpu_sets(p);
    a.ideal = p.ideal >= 0 ? host_sched_set_ideal_processor(p.ideal) : -1;
    a.throttle = p.throttle != SCHED_THROTTLE_NOT_SET ? host_sched_set_thread_throttle(p.throttle == SCHED_THROTTLE_ECO) : -1;
    a.priority_read = host_sched_get_priority();
    std::string line;
    sched_thread_report(c, p, a, name, gp, &line);
    print(line);
}

int32_t sched_cpu_budget() { return topology().budget.budget; }

void sched_plan_get(SchedPlan* out) {
    const Topology& t = topology();
    sched_plan_query(plan(), t.budget, t.settings, sched_power_saving(), out);
}

int32_t sched_worker_count(uint32_t role) {
    if (role != SCHED_ROLE_SPURS && role != SCHED_ROLE_VERTEX) return 1;
    SchedPlan p;
    sched_plan_get(&p);
    return role == SCHED_ROLE_SPURS ? p.spurs_workers : p.vertex_workers;
}

int32_t sched_idle_spin_us() {
    SchedPlan p;
    sched_plan_get(&p);
    return p.idle_spin_us;
}

bool sched_two_core_mode() { return plan().two_core; }

bool sched_power_saving() {
    std::call_once(g_power_once, [] {
        sched_power_decide(sched_getenv("PS3_LAPTOP"), sched_host_facts, &g_power);
        g_power_saving.store(g_power.saving ? 1 : 0);
    });
    // Reads the flag rather than g_power.saving, because the flag also reflects a later switch by
    // sched_note_integrated_gpu.
    return g_power_saving.load(std::memory_order_relaxed) == 1;
}

// Can switch power saving on but never off, and only when the decision was automatic, so a forced
// PS3_LAPTOP value stands. Initialization comes first because subms_explicit and the sleep mode
// must be set before they are consulted.
void sched_note_integrated_gpu(bool is_integrated, const char* adapter) {
    sched_init_once();
    g_integrated.store(is_integrated);
    if (!is_integrated || sched_power_saving() || g_power.source != SCHED_POWER_AUTO) return;
    std::snprintf(g_power.reason, sizeof g_power.reason, "integrated graphics (%s) share the processor's power budget",
                  adapter && *adapter ? adapter : "?");
    g_power_saving.store(1);
    int spin = SCHED_SUBMS_SPIN;
    // The exchange succeeds only from spin, so another mode already in effect stays, as does one
    // that was set explicitly.
    if (!sched_config.subms_explicit) sched_subms_mode.compare_exchange_strong(spin, SCHED_SUBMS_TIMER);
    std::fprintf(stderr,
                 "[sched] power saving on (%s): fewer worker threads, no spinning waits (sub-ms sleeps: %s) -- the "
                 "game logic and its 60 fps are unchanged\n",
                 g_power.reason, sched_subms_name(sched_subms_mode.load()));
}

bool sched_integrated_gpu() { return g_integrated.load(); }

bool sched_power_text(char* out, uint32_t cap, int32_t* held_back) {
    return sched_power_text_from(sched_host_facts, out, cap, held_back);
}

// Gives false until a main thread has registered, and also while its measured time is not
// positive. Microseconds become 100 ns units: 1500 gives 15000.
bool sched_main_thread_cpu_time(uint64_t* out) {
    uint64_t clock = g_main_clock.load();
    if (!clock) return false;
    int64_t us = host_thread_cpu_time_us(clock);
    if (us <= 0) return false;
    *out = static_cast<uint64_t>(us) * 10;
    return true;
}
