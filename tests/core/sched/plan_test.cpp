/*
 * Checks the processor plan on made-up machines, without asking the real host. fake() turns a
 * short shape into a SchedMachine, and decide() runs the stages in the order they depend on each
 * other: settings, topology, budget, plan, report. The table tests compare the outcome with
 * expected masks, ideal processors, worker numbers and text; the later tests call single stages
 * directly. Settings reach the code through a getter that reads the global g_env, so decide() has
 * to set it before the settings are read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "src/core/sched/sched_plan.h"

namespace {

// A fake machine: `cores` cores of `smt` logical processors each, numbered as Windows does (the
// siblings of a core side by side); cores at or above `e_from` are efficiency cores; cores of
// group g are [g * group_cores, (g + 1) * group_cores).
struct FakeShape {
    // Efficiency cores get one logical processor whatever smt says: kHybrid has 8 * 2 + 16 * 1 =
    // 32.
    int cores, smt, e_from, group_cores;
    // L3 size per cache group. With two entries, cores may be at most 2 * group_cores, or fake()
    // would index past the array.
    uint32_t l3_kb[2];
};

SchedMachine fake(const FakeShape& f) {
    SchedMachine m{};
    for (int c = 0; c < f.cores; ++c)
        for (int t = 0; t < (c < f.e_from ? f.smt : 1); ++t) {
            SchedCpuSet& s = m.sets[m.set_count];
            // Ids start at 256, so a test that mixes up an id with an index or a processor number
            // gets a visibly wrong value.
            s.id = 256 + static_cast<uint32_t>(m.set_count);
            s.logical_processor = static_cast<uint8_t>(m.set_count);
            s.core = static_cast<uint8_t>(c);
            s.cache_group = static_cast<uint8_t>(c / f.group_cores);
            // The higher class is the faster core type. On shapes without efficiency cores e_from
            // equals cores, so every set has class 1.
            s.efficiency_class = c < f.e_from ? 1 : 0;
            s.l3_kb = f.l3_kb[s.cache_group];
            ++m.set_count;
        }
    // Shifting a 64-bit value by 64 is undefined, so 64 or more sets take the all-ones mask
    // directly. 16 sets give 0xFFFF.
    m.affinity = m.set_count >= 64 ? ~0ull : (1ull << m.set_count) - 1;
    m.active = m.affinity;
    m.cores = f.cores;
    m.smt = f.smt > 1;
    return m;
}

struct Env {
    std::map<std::string, std::string> vars;
};
// The getter receives only a name, so the variables travel through this pointer. It points at
// decide()'s own parameter and is valid only while decide() runs.
Env* g_env;
// An unset variable gives nullptr, which differs from one set to an empty string. The returned
// text belongs to the map.
const char* fake_get(const char* name) {
    auto it = g_env->vars.find(name);
    return it == g_env->vars.end() ? nullptr : it->second.c_str();
}

// Holds the result of every stage so a test can check any of them. The machine is a copy because
// callers may pass a temporary, as FakeMachines does.
struct Decided {
    SchedMachine m;
    SchedTopology t;
    SchedBudget b;
    SchedPlan plan;
    std::string report;
};

// The budget is decided from s.cpus (PS3_CPUS), so the settings must be read first; the plan then
// needs both the topology and the budget.
void decide(const SchedMachine& m, Env env, bool power_saving, Decided* d) {
    d->m = m;
    g_env = &env;
    SchedPlanSettings s;
    sched_settings_plan_read(&s, fake_get);
    sched_topology_build(d->m, &d->t);
    d->b = sched_budget_decide(d->m, s.cpus);
    sched_plan_build(d->t, d->b, s, power_saving, &d->plan);
    sched_topology_report(d->t, d->plan, &d->report);
}

constexpr FakeShape k8c16t{8, 2, 8, 8, {32768, 0}};
constexpr FakeShape k16c32t{16, 2, 16, 16, {65536, 0}};
constexpr FakeShape kHybrid{24, 2, 8, 24, {36864, 0}};
// Cores 0-7 (LP 0-15) share 32 MB and cores 8-15 (LP 16-31) share 96 MB, so the larger cache is
// deliberately not in the group that comes first.
constexpr FakeShape kTwoGroups96{16, 2, 16, 8, {32768, 98304}};
constexpr FakeShape kTwoGroupsEqual{16, 2, 16, 8, {32768, 32768}};
constexpr FakeShape k2c4t{2, 2, 2, 2, {4096, 0}};
constexpr FakeShape k8c8t{8, 1, 8, 8, {16384, 0}};

struct PlanCase {
    const char* name;
    FakeShape shape;
    Env env;
    bool power_saving;
    SchedBudget budget;
    // One mask per slot; policy_test.cpp shows the order: main, ticker, SPU, PPU, SPURS, vertex. 0
    // means no restriction, and entries left out of a case are 0 too.
    uint64_t mask[SCHED_SLOTS];
    // Processor numbers, not set indices. With SMT and one cache group they are the first
    // processors of cores 1, 2 and 3 (LP 2, 4, 6), since core 0 is ranked last; without SMT they
    // are 1, 2, 3.
    int ideal[SCHED_IDEAL_SLOTS];
    int spurs, vertex, idle_spin;
    bool small, two_core, two_core_own;
    const char* line;  // the "processors" line, from its colon
};

// Some cases are best read in pairs. Power saving on 32 processors halves the SPURS workers from
// 12 to 6 and cuts the spin from 2000 to 300. PS3_CPUS=6 lowers the budget to 6 processors on 3
// cores, while PS3_SCHED_CPUS=0x0F shrinks the plan to 4 processors and leaves the budget at 8.
// 0x100 names only LP 8, which k8c8t lacks, so the result equals that of an unreadable value. On
// two cores of their own, the game has LP 2-3 (0xC) and the rest LP 0-1 (0x3);
// PS3_TWO_CORE_GAME=own moves slot 3 to 0xC.
const PlanCase kCases[] = {
    {"8c16t one cache", k8c16t, {}, false, {16, 8}, {}, {2, 4, 6}, 8, 1, 300, false, false, false,
     "16 logical, 8 cores (of 16), SMT; one core type; one cache group"},
    {"32 LPs", k16c32t, {}, false, {32, 16}, {}, {2, 4, 6}, 12, 3, 2000, false, false, false,
     "32 logical, 16 cores (of 32), SMT; one core type; one cache group"},
    {"32 LPs power saving", k16c32t, {}, true, {32, 16}, {}, {2, 4, 6}, 6, 1, 300, false, false, false, nullptr},
    {"hybrid 8P+16E", kHybrid, {}, false, {32, 24},
     {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0xFFFF}, {2, 4, 6}, 12, 3, 2000, false, false, false,
     "32 logical, 24 cores (of 32), SMT; hybrid: 8 P-cores (16 logical, class 1) + 16 E-cores; one cache group"},
    {"two groups 96/32 MB", kTwoGroups96, {}, false, {32, 16},
     {0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0, 0}, {16, 18, 20}, 12, 3, 2000, false, false, false,
     "32 logical, 16 cores (of 32), SMT; one core type; 2 cache groups, the game in group 1 (LP 16-31, 8 cores: "
     "largest L3, 96 MB)"},
    {"two groups equal L3", kTwoGroupsEqual, {}, false, {32, 16},
     {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0}, {2, 4, 6}, 12, 3, 2000, false, false, false,
     "32 logical, 16 cores (of 32), SMT; one core type; 2 cache groups, the game in group 0 (LP 0-15, 8 cores: "
     "best-ranked core)"},
    {"2c4t", k2c4t, {}, false, {4, 2}, {}, {2, 0, 1}, 2, 1, 300, true, true, false,
     "4 logical, 2 cores (of 4), SMT, small, 2-core mode (PS3_TWO_CORE); one core type; one cache group"},
    {"2c4t own core", k2c4t, {{{"PS3_TWO_CORE_OWN", "1"}}}, false, {4, 2},
     {0xC, 0x3, 0x3, 0x3, 0x3, 0x3}, {2, 0, 1}, 2, 1, 300, true, true, true, nullptr},
    {"2c4t own core, others with the game", k2c4t, {{{"PS3_TWO_CORE_OWN", "1"}, {"PS3_TWO_CORE_GAME", "own"}}},
     false, {4, 2}, {0xC, 0x3, 0x3, 0xC, 0x3, 0x3}, {2, 0, 1}, 2, 1, 300, true, true, true, nullptr},
    {"2c4t forbidden", k2c4t, {{{"PS3_TWO_CORE", "0"}}}, false, {4, 2}, {}, {2, 0, 2}, 2, 1, 300, true, false,
     false, nullptr},
    {"PS3_CPUS=6", k8c16t, {{{"PS3_CPUS", "6"}}}, false, {6, 3}, {}, {2, 4, 6}, 3, 1, 300, true, false, false,
     nullptr},
    {"PS3_SCHED_CPUS=0x0F", k8c8t, {{{"PS3_SCHED_CPUS", "0x0F"}}}, false, {8, 8}, {}, {1, 2, 3}, 3, 1, 300, true,
     false, false, "4 logical, 4 cores (of 8), no SMT, small; one core type; one cache group"},
    {"PS3_SCHED_CPUS selecting nothing", k8c8t, {{{"PS3_SCHED_CPUS", "0x100"}}}, false, {8, 8}, {}, {1, 2, 3},
     7, 1, 300, false, false, false, nullptr},
    {"PS3_SCHED_CPUS garbage", k8c8t, {{{"PS3_SCHED_CPUS", "fastest"}}}, false, {8, 8}, {}, {1, 2, 3}, 7, 1, 300,
     false, false, false, nullptr},
};

TEST(SchedPlan, FakeMachines) {
    for (const PlanCase& c : kCases) {
        SCOPED_TRACE(c.name);
        static Decided d;
        decide(fake(c.shape), c.env, c.power_saving, &d);
        EXPECT_EQ(d.b.budget, c.budget.budget);
        EXPECT_EQ(d.b.budget_cores, c.budget.budget_cores);
        for (int k = 0; k < SCHED_SLOTS; ++k) EXPECT_EQ(d.plan.mask[k], c.mask[k]) << "slot " << k;
        for (int k = 0; k < SCHED_IDEAL_SLOTS; ++k) EXPECT_EQ(d.plan.ideal[k], c.ideal[k]) << "ideal " << k;
        EXPECT_EQ(d.plan.spurs_workers, c.spurs);
        EXPECT_EQ(d.plan.vertex_workers, c.vertex);
        EXPECT_EQ(d.plan.idle_spin_us, c.idle_spin);
        EXPECT_EQ(d.plan.small, c.small);
        EXPECT_EQ(d.plan.two_core, c.two_core);
        EXPECT_EQ(d.plan.two_core_own, c.two_core_own);
        // Cases with a null line check only the numbers. The prefix and the newline around the
        // text make the match cover the whole line, so words added at its end fail.
        if (c.line) {
            EXPECT_NE(d.report.find(std::string("[sched] processors: ") + c.line + "\n"), std::string::npos) << d.report;
        }
    }
}

// The first summary line: the CPU sets, the fast cache group and the best cores, first eight.
TEST(SchedPlan, BestCoresLine) {
    static Decided d;
    SchedMachine m = fake(kTwoGroups96);
    // The raised class puts LP 18 first. The others follow in number order from LP 0, so this line
    // does not hold core 0 back as sched_rank_cores does.
    m.sets[18].scheduling_class = 5;  // core 9 in group 1
    decide(m, {}, false, &d);
    EXPECT_EQ(d.report.substr(0, d.report.find('\n') + 1),
              "[sched] 32 logical processors, fast cache group 1, best cores (LP): 18 0 2 4 6 8 10 12\n");
}

// Without CPU-set information the plan falls back to one processor (or PS3_CPUS) while the budget
// still counts the affinity mask.
TEST(SchedPlan, NoCpuSetInformation) {
    struct {
        Env env;
        int processors, budget, spurs;
        bool small;
    } cases[] = {{{}, 1, 8, 1, true}, {{{{"PS3_CPUS", "6"}}}, 6, 6, 5, false}, {{{{"PS3_CPUS", "-3"}}}, 1, 8, 1, true}};
    for (auto& c : cases) {
        SchedMachine m{};
        // No affinity mask: the budget falls back to the active mask, 0xFF, and counts 8. The
        // plan, with no sets to look at, still assumes one processor and so one SPURS worker.
        // PS3_CPUS=6 sets both numbers to 6; -3 counts as unset.
        m.affinity = 0;
        m.active = 0xFF;
        static Decided d;
        decide(m, c.env, false, &d);
        EXPECT_EQ(d.plan.processors, c.processors);
        EXPECT_EQ(d.b.budget, c.budget);
        EXPECT_EQ(d.plan.spurs_workers, c.spurs);
        EXPECT_EQ(d.plan.small, c.small);
        EXPECT_EQ(d.plan.mask[0], 0u);
        EXPECT_EQ(d.plan.ideal[0], -1);
    }
}

// The budget: the affinity mask's processors; cores only when the count is plausible.
TEST(SchedPlan, Budget) {
    // With SMT, a PS3_CPUS limit is turned into cores by rounding up: 7 processors make 4 cores, 1
    // makes 1. Without SMT the two numbers are equal, 5 and 5. A core count of 0 is replaced by
    // the processor count, and a machine with no information at all still gets 1 and 1.
    struct {
        uint64_t affinity, active;
        int cores;
        bool smt;
        int32_t cpus;
        SchedBudget want;
    } cases[] = {
        {0xFFFF, 0, 8, true, 0, {16, 8}},   {0, 0xF, 2, true, 0, {4, 2}},     {0xFF, 0, 0, false, 0, {8, 8}},
        {0xFF, 0, 8, false, 0, {8, 8}},     {0xFFFF, 0, 8, true, 1, {1, 1}},  {0xFFFF, 0, 8, false, 5, {5, 5}},
        {0xFFFF, 0, 8, true, 7, {7, 4}},    {0, 0, 0, false, 0, {1, 1}},
    };
    for (auto& c : cases) {
        SchedMachine m{};
        m.affinity = c.affinity;
        m.active = c.active;
        m.cores = c.cores;
        m.smt = c.smt;
        SchedBudget b = sched_budget_decide(m, c.cpus);
        EXPECT_EQ(b.budget, c.want.budget);
        EXPECT_EQ(b.budget_cores, c.want.budget_cores);
    }
}

// The core of processor 0 goes last among equals; a better sibling replaces its core's entry.
TEST(SchedPlan, RankCores) {
    SchedMachine m = fake(k8c16t);
    m.sets[4].scheduling_class = 3;  // core 2 is the preferred core, LP 5 its better sibling
    m.sets[5].scheduling_class = 9;
    SchedTopology t;
    sched_topology_build(m, &t);
    int out[HOST_CPU_SETS_MAX];
    // The limit applies to the cores looked at, before ranking: a limit of 2 takes cores 0 and 1
    // and gives LP 2, 0, not the two best, LP 5 and 2. Mask 0x3 covers both processors of core 0
    // and so yields a single entry.
    struct {
        uint64_t mask;
        int limit;
        std::vector<int> lps;
    } cases[] = {{0xFFFF, 256, {5, 2, 6, 8, 10, 12, 14, 0}}, {0xFFFF, 2, {2, 0}}, {0x3, 256, {0}}, {0, 256, {}}};
    for (auto& c : cases) {
        int n = sched_rank_cores(t, c.mask, c.limit, out);
        std::vector<int> lps;
        // The ranking returns indices into the machine's sets, so they have to be translated into
        // processor numbers here.
        for (int i = 0; i < n; ++i) lps.push_back(m.sets[out[i]].logical_processor);
        EXPECT_EQ(lps, c.lps);
    }
    EXPECT_EQ(t.fast_cache_group, 0);
    EXPECT_EQ(m.sets[t.core_list[0]].logical_processor, 4);  // the core list keeps the first seen of each core
}

TEST(SchedPlan, CpuLists) {
    SchedMachine m = fake(kTwoGroups96);
    m.sets[20].scheduling_class = 1;  // the fast cache group is group 1
    SchedTopology t;
    sched_topology_build(m, &t);
    // Numbers are masks in C notation, not processor numbers: "12" is binary 1100, LP 2 and 3, and
    // "017" is octal for LP 0-3. Words are case-sensitive, so "All" is an unknown word and gives
    // an empty mask that still restricts; "all" does not restrict. A value too large to hold
    // becomes all ones, which on this machine selects its 32 sets.
    struct {
        const char* cpus;
        bool restricts;
        uint64_t mask;
        int ids;
    } cases[] = {
        {nullptr, false, 0, 0},       {"", false, 0, 0},          {"all", false, 0, 0},
        {"fast", true, 0xFFFF0000, 16}, {"slow", true, 0xFFFF, 16}, {"0xF0", true, 0xF0, 4},
        {"017", true, 017, 4},        {"12", true, 12, 2},        {"All", true, 0, 0},
        {"-1", true, ~0ull, 32},      {"zz", true, 0, 0},         {"99999999999999999999999", true, ~0ull, 32},
    };
    uint32_t ids[HOST_CPU_SETS_MAX];
    for (auto& c : cases) {
        SCOPED_TRACE(c.cpus ? c.cpus : "(null)");
        // Left without a value on purpose of the check: the function has to write it in every
        // case, because a mask of 0 alone cannot tell "no restriction" from "nothing matched".
        bool restricts;
        EXPECT_EQ(sched_cpu_list_mask(t, c.cpus, &restricts), c.mask);
        EXPECT_EQ(restricts, c.restricts);
        EXPECT_EQ(sched_cpu_list_to_sets(t, c.cpus, ids), c.ids);
    }
    EXPECT_EQ(sched_cpu_list_to_sets(t, "0x3", ids), 2);
    EXPECT_EQ(ids[0], 256u);
    // With no sets there is no fast group to choose, so "fast" selects nothing.
    SchedMachine none{};
    sched_topology_build(none, &t);
    bool restricts;
    EXPECT_EQ(sched_cpu_list_mask(t, "fast", &restricts), 0u);
}

TEST(SchedPlan, ProcessorListText) {
    // The last mask has too many ranges for the text. The 17 ranges up to 48-49 take 94
    // characters; ",51-52" would make 100, over the limit of 95, so the list ends at a whole range
    // instead of in the middle of a number.
    struct {
        uint64_t mask;
        const char* text;
    } cases[] = {{0, "all"}, {1, "0"}, {0xF, "0-3"}, {0x3F0F, "0-3,8-13"}, {0x8000000000000001ull, "0,63"},
                 {0xb6db6db6db6db6dbull, "0-1,3-4,6-7,9-10,12-13,15-16,18-19,21-22,24-25,27-28,30-31,33-34,36-37,39-40,42-43,45-46,48-49"}};
    for (auto& c : cases) {
        char text[SCHED_LP_TEXT_CAP];
        sched_lp_list_text(c.mask, text);
        EXPECT_STREQ(text, c.text);
        EXPECT_LE(std::strlen(text), 95u);
    }
}

// With placement off the worker numbers follow the budget alone; power saving later changes them.
TEST(SchedPlan, QueryRecomputesWorkers) {
    static Decided d;
    decide(fake(k16c32t), {}, false, &d);
    SchedPlanSettings s{};
    SchedPlan q;
    struct {
        bool place_off, power_saving;
        int spurs, vertex, idle;
    } cases[] = {{false, false, 12, 3, 2000}, {false, true, 6, 1, 300}, {true, false, 12, 3, 2000},
                 {true, true, 6, 1, 300}};
    for (auto& c : cases) {
        s.place_off = c.place_off;
        sched_plan_query(d.plan, d.b, s, c.power_saving, &q);
        EXPECT_EQ(q.spurs_workers, c.spurs);
        EXPECT_EQ(q.vertex_workers, c.vertex);
        EXPECT_EQ(q.idle_spin_us, c.idle);
        // Only the worker numbers are recomputed; the masks are those of the plan passed in.
        EXPECT_EQ(q.mask[0], d.plan.mask[0]);
    }
    // A budget much smaller than the one the plan was built for shows which of the two counts:
    // with placement off the answer is 2 workers, not the plan's 12.
    SchedBudget small{4, 2};
    s.place_off = true;
    sched_plan_query(d.plan, small, s, false, &q);
    EXPECT_EQ(q.spurs_workers, 2);
    EXPECT_EQ(q.budget_processors, 4);
}

} // namespace
