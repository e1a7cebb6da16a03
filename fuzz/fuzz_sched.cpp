// The scheduling settings as a user or launcher writes them: the input is cut at NUL bytes into
// the values of the settings the plan, the policy and the latency log read, on a fixed machine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/core/sched/sched_config.h"
#include "src/core/sched/sched_latency.h"
#include "src/core/sched/sched_plan.h"
#include "src/core/sched/sched_power.h"
#include "src/core/sched/sched_setting.h"

namespace {

// Order matters: the n-th field of the input becomes the value of the n-th name, and the entry
// point also reads g_values by the fixed indexes 0, 11 and 12. Inserting a name in the middle
// shifts all of these.
constexpr const char* kNames[] = {"PS3_CPUS",          "PS3_SCHED_CPUS",     "PS3_TWO_CORE",      "PS3_TWO_CORE_OWN",
                                  "PS3_TWO_CORE_GAME", "PS3_SCHED_PLACE",    "PS3_SCHED_SUBMS",   "PS3_SCHED_SPIN_US",
                                  "PS3_SCHED_PPU_LO",  "PS3_SCHED_PRIO_MAIN", "PS3_SCHED_CPUS_MAIN", "PS3_SCHED_MMCSS_AUDIO",
                                  "PS3_LATENCY_WATCH"};
constexpr size_t kSettings = sizeof kNames / sizeof kNames[0];
std::string g_values[kSettings];

// A listed name whose field is empty gives "", not null; null comes back only for a name outside
// the table. The pointer refers to g_values and holds until the next input overwrites it.
const char* fuzz_get(const char* name) {
    for (size_t i = 0; i < kSettings; ++i)
        if (!std::strcmp(name, kNames[i])) return g_values[i].c_str();
    return nullptr;
}

// A hybrid machine of two cache groups, so that every rule of the plan has something to decide.
SchedMachine machine() {
    SchedMachine m{};
    for (int i = 0; i < 40; ++i) {
        SchedCpuSet& s = m.sets[m.set_count++];
        s.id = 256 + static_cast<uint32_t>(i);
        s.logical_processor = static_cast<uint8_t>(i);
        // CPUs 0-15 share cores in pairs (0 and 1 on core 0, 14 and 15 on core 7); CPUs 16-39 get
        // one core each, 8 to 31. That makes the 32 cores set below.
        s.core = static_cast<uint8_t>(i < 16 ? i / 2 : i - 8);
        // The cache split at 24 differs from the efficiency split at 16, so CPUs 16-23 are the
        // lower class inside the large cache group.
        s.cache_group = i < 24 ? 0 : 1;
        s.efficiency_class = i < 16 ? 1 : 0;
        s.l3_kb = s.cache_group ? 4096 : 36864;
    }
    // Sets the low 40 bits, one per CPU; the 64-bit one is needed because the shift exceeds an
    // int's width.
    m.affinity = m.active = (uint64_t{1} << 40) - 1;
    m.cores = 32;
    m.smt = true;
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    for (size_t i = 0; i < kSettings; ++i) {
        size_t end = input.find('\0', at);
        g_values[i] = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Once no NUL is left, at stays at the input's end, where substr still gives an empty
        // string. For "4", NUL, "2", the first two settings are 4 and 2 and the rest are empty.
        at = end == std::string::npos ? input.size() : end + 1;
    }
    static const SchedMachine m = machine();
    SchedTopology t;
    sched_topology_build(m, &t);
    SchedPlanSettings s;
    sched_settings_plan_read(&s, fuzz_get);
    SchedBudget b = sched_budget_decide(m, s.cpus);
    SchedPlan plan, now;
    // The low bits of the input's length serve as the flags here and below, so no input byte is
    // spent on them.
    sched_plan_build(t, b, s, size & 1, &plan);
    sched_plan_query(plan, b, s, size & 2, &now);
    std::string text;
    sched_topology_report(t, plan, &text);
    static SchedConfig c;
    c = {};
    c.enabled = true;
    c.log = static_cast<int32_t>(size & 4);
    sched_config_read(&c, fuzz_get, 1000000000, b.budget, size & 1);
    sched_placement_report(c, now, &text);
    // The bound is inclusive, so the value SCHED_ROLES itself is tried as a role too.
    for (uint32_t role = 0; role <= SCHED_ROLES; ++role) {
        SchedThreadPolicy p = sched_policy_decide(c, plan, size & 1, role, sched_setting_int(fuzz_get("PS3_SCHED_PPU_LO"), 0));
        uint32_t ids[HOST_CPU_SETS_MAX];
        if (p.cpu_list && sched_cpu_list_to_sets(t, p.cpu_list, ids) > m.set_count) std::abort();
        sched_thread_report(c, p, SchedApplied{}, g_values[11].c_str(), 0, &text);
    }
    SchedRange watch[SCHED_WATCH_MAX];
    int n = sched_watch_parse(fuzz_get("PS3_LATENCY_WATCH"), watch);
    // The sum is taken in 64 bits so that a range running past the top can't wrap to a small
    // number and pass.
    for (int i = 0; i < n; ++i)
        if (uint64_t{watch[i].address} + watch[i].length > SCHED_GUEST_SPACE) std::abort();
    SchedRange dump;
    // The PS3_CPUS text is reused as a range, and the PS3_LATENCY_WATCH text below as a CPU name.
    if (sched_range_parse(g_values[0].c_str(), &dump) && uint64_t{dump.address} + dump.length > SCHED_GUEST_SPACE)
        std::abort();
    sched_mobile_cpu_name(g_values[12].c_str());
    return 0;
}
