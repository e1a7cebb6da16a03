/*
 * Turns the machine's processor table, the process affinity and a few settings into a plan: which
 * processors each placement slot may use, which are ideal, and how many workers to run. The budget
 * and the topology are worked out first, the plan is built from both, and a query later adjusts
 * only the worker figures to the current power state. Processor sets travel as 64-bit masks with
 * one bit per logical processor, and a slot mask of 0 means no restriction. The topology keeps a
 * pointer to the machine and indexes into its table, so the machine must outlive it unchanged.
 */
#include "src/core/sched/sched_plan.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/core/sched/sched_setting.h"

namespace {

constexpr int32_t kSpursMax = 12;
constexpr int32_t kSpursMaxSaving = 6;
constexpr int32_t kSpursSavingFrom = 14;  // processors from which power saving caps SPURS at 6 (placement off)
constexpr int32_t kManyProcessors = 24;
constexpr int32_t kIdleSpinShortUs = 300;
constexpr int32_t kIdleSpinLongUs = 2000;
constexpr int kBestCoresShown = 8;
constexpr unsigned kLpTextMax = SCHED_LP_TEXT_CAP - 1;

uint64_t lp_bit(const SchedCpuSet& s) {
    // A processor numbered past the mask's width gets no bit. It is then in no mask and drops out
    // of every mask-based count and choice.
    return s.logical_processor < SCHED_MASK_LPS ? uint64_t{1} << s.logical_processor : 0;
}
bool in_mask(const SchedCpuSet& s, uint64_t mask) { return (lp_bit(s) & mask) != 0; }

// Higher efficiency class, then higher scheduling class, then lower processor number.
bool better(const SchedCpuSet& a, const SchedCpuSet& b) {
    if (a.efficiency_class != b.efficiency_class) return a.efficiency_class > b.efficiency_class;
    if (a.scheduling_class != b.scheduling_class) return a.scheduling_class > b.scheduling_class;
    return a.logical_processor < b.logical_processor;
}

int distinct_cores(const SchedMachine& m, uint64_t mask) {
    // Indexed by core id, so SMT siblings count once.
    bool seen[256] = {};
    int n = 0;
    for (int i = 0; i < m.set_count; ++i)
        if (in_mask(m.sets[i], mask) && !seen[m.sets[i].core]) {
            seen[m.sets[i].core] = true;
            ++n;
        }
    return n;
}

// Collects the bits of the processors that lie in `within` and pass `keep`; `arg` is the class,
// group or core to compare with.
uint64_t lps_where(const SchedMachine& m, uint64_t within, bool (*keep)(const SchedCpuSet&, int), int arg) {
    uint64_t r = 0;
    for (int i = 0; i < m.set_count; ++i)
        if (in_mask(m.sets[i], within) && keep(m.sets[i], arg)) r |= lp_bit(m.sets[i]);
    return r;
}
bool of_class(const SchedCpuSet& s, int c) { return s.efficiency_class == c; }
bool of_group(const SchedCpuSet& s, int g) { return s.cache_group == g; }
bool not_of_group(const SchedCpuSet& s, int g) { return s.cache_group != g; }
bool of_core(const SchedCpuSet& s, int c) { return s.core == c; }

// An affinity of 0 counts as not known, and the active processors stand in for it.
uint64_t affinity_of(const SchedMachine& m) { return m.affinity ? m.affinity : m.active; }

void workers_from(int32_t processors, int32_t cores, bool power_saving, SchedPlan* p) {
    p->budget_processors = processors;
    p->budget_cores = cores;
    // 16 processors on 8 cores give max(8, 7) = 8; 12 processors without SMT give max(6, 11) = 11.
    // The caps below then apply.
    int32_t w = std::max(processors / 2, cores - 1);
    w = std::min(w, power_saving ? kSpursMaxSaving : kSpursMax);
    // Leaves one processor free of SPURS workers; on a single processor the minimum of 1 below
    // wins.
    w = std::min(w, processors - 1);
    p->spurs_workers = std::max(w, 1);
    bool many = processors >= kManyProcessors && !power_saving;
    p->vertex_workers = many ? 3 : 1;
    p->idle_spin_us = many ? kIdleSpinLongUs : kIdleSpinShortUs;
}

// The game group: chosen by the largest L3 when sizes are known and differ, else by the best core.
void choose_game_group(const SchedMachine& m, uint64_t a, uint64_t bits, SchedPlan* p) {
    int groups[256];
    int count = 0;
    for (int i = 0; i < m.set_count; ++i) {
        if (!in_mask(m.sets[i], a)) continue;
        int g = m.sets[i].cache_group;
        if (std::find(groups, groups + count, g) == groups + count) groups[count++] = g;
    }
    p->cache_groups = count;
    // With one group there is nothing to choose: game_group stays -1 and the game mask keeps every
    // allowed processor, as the caller set them.
    if (count < 2) return;
    int best_group = -1;
    uint32_t best_size = 0, smallest = UINT32_MAX;
    bool all_known = true;
    for (int k = 0; k < count; ++k) {
        // A group without a processor of the top efficiency class does not compete, and its L3
        // size does not count in the comparison either.
        if (!lps_where(m, a & lps_where(m, a, of_group, groups[k]), of_class, p->top_class)) continue;
        uint32_t size = 0;
        for (int i = 0; i < m.set_count; ++i)
            if (in_mask(m.sets[i], a) && m.sets[i].cache_group == groups[k]) size = std::max(size, m.sets[i].l3_kb);
        if (best_group < 0 || size > best_size) {
            best_group = groups[k];
            best_size = size;
        }
        // A size of 0 means unknown. One unknown size rules out the choice by L3, since the
        // largest could not be told.
        all_known = all_known && size != 0;
        smallest = std::min(smallest, size);
    }
    const SchedCpuSet* top = nullptr;
    for (int i = 0; i < m.set_count; ++i)
        if (in_mask(m.sets[i], a) && (!top || better(m.sets[i], *top))) top = &m.sets[i];
    // Groups of 96 MB and 32 MB are decided by L3; two of 32 MB are equal, so the group of the
    // best-ranked processor is taken.
    bool by_l3 = best_group >= 0 && all_known && best_size > smallest;
    int chosen = by_l3 ? best_group : top->cache_group;
    uint64_t d = lps_where(m, a, of_group, chosen);
    int cores = distinct_cores(m, d);
    // Too few cores: the game stays unconfined, but cache_groups is already set, which is how the
    // report tells this case from a single group.
    if (cores < SCHED_GAME_GROUP_MIN_CORES) return;
    p->game_group = chosen;
    p->game_group_cores = cores;
    p->game_group_logical = std::popcount(d);
    p->by_l3 = by_l3;
    uint32_t l3 = 0;
    for (int i = 0; i < m.set_count; ++i)
        if (in_mask(m.sets[i], d)) l3 = std::max(l3, m.sets[i].l3_kb);
    p->game_group_l3_kb = l3;
    p->game_group_mask = d & bits;
}

void two_core_mode(const SchedTopology& t, const SchedBudget& b, const SchedPlanSettings& s, SchedPlan* p) {
    const SchedMachine& m = *t.machine;
    int32_t u = s.cpus ? b.budget_cores : p->cores;
    // '1' forces the mode and '0' forbids it; anything else turns it on below 3 cores.
    bool on = s.two_core == '1' || (s.two_core != '0' && u < 3);
    if (!on) return;
    p->two_core = true;
    // The flag above stays set even here. Only the split into a game core and a worker core needs
    // exactly two SMT cores of one type.
    if (!m.set_count || p->cores != 2 || !p->smt || p->hybrid) return;
    int ranked[2];
    if (sched_rank_cores(t, p->all_mask, 2, ranked) != 2) return;
    const SchedCpuSet& best = m.sets[ranked[0]];
    // The ranking puts the core of processor 0 last among equals. With cores {0,1} and {2,3} the
    // game core is {2,3}, mask C, the worker mask is 3, and the ideals are 2, 0 and 1.
    uint64_t w = lps_where(m, p->all_mask, of_core, best.core);
    uint64_t v = p->all_mask & ~w;
    if (!w || !v) return;
    p->game_core_mask = w;
    p->worker_mask = v;
    p->ideal[0] = best.logical_processor;
    int found = 0;
    for (int i = 0; i < m.set_count && found < 2; ++i)
        if (in_mask(m.sets[i], v)) p->ideal[1 + found++] = m.sets[i].logical_processor;
    // A worker core with one allowed processor serves both worker ideals.
    if (found == 1) p->ideal[2] = p->ideal[1];
    // Without this setting the split gives only ideal processors and the two core masks; the slot
    // masks stay as the general plan made them.
    if (s.two_core_own != '1') return;
    p->two_core_own = true;
    p->mask[0] = w;
    p->mask[1] = p->mask[2] = p->mask[4] = p->mask[5] = v;
    // Slot 3 goes to the game core for "own", is unrestricted for "any", and shares the worker
    // core for other text, including none.
    if (!std::strcmp(s.two_core_game, "own")) p->mask[3] = w;
    else if (!std::strcmp(s.two_core_game, "any")) p->mask[3] = 0;
    else p->mask[3] = v;
}

} // namespace

void sched_settings_plan_read(SchedPlanSettings* s, const char* (*get)(const char*)) {
    *s = {};
    s->cpus = sched_setting_cpus(get("PS3_CPUS"));
    sched_setting_copy(s->sched_cpus, sizeof s->sched_cpus, get("PS3_SCHED_CPUS"));
    const char* v = get("PS3_TWO_CORE");
    // Only the first character counts; 0 stands for unset or empty.
    s->two_core = v ? v[0] : 0;
    v = get("PS3_TWO_CORE_OWN");
    s->two_core_own = v ? v[0] : 0;
    v = get("PS3_TWO_CORE_GAME");
    // Judged by its exact text: a longer value must not match once cut.
    if (v && std::strlen(v) < sizeof s->two_core_game) sched_setting_copy(s->two_core_game, sizeof s->two_core_game, v);
    v = get("PS3_SCHED_PLACE");
    s->place_off = v && v[0] == '0';
}

SchedBudget sched_budget_decide(const SchedMachine& m, int32_t cpus) {
    int32_t n = std::popcount(affinity_of(m));
    // A core count is used only when it is below the processor count; otherwise each processor
    // counts as a core.
    int32_t cores = m.cores >= 1 && m.cores <= n - 1 ? m.cores : n;
    if (cpus > 0) {
        n = cpus;
        // A given count on an SMT machine is taken as pairs, rounded up: 5 or 6 processors make 3
        // cores, and 1 stays 1.
        cores = m.smt && cpus != 1 ? (cpus + 1) / 2 : cpus;
    }
    return {std::max(n, 1), std::max(cores, 1)};
}

void sched_topology_build(const SchedMachine& m, SchedTopology* t) {
    t->machine = &m;
    t->fast_cache_group = 0;
    const SchedCpuSet* fast = nullptr;
    // The first processor with the highest efficiency class, then scheduling class, names the fast
    // group; ties keep table order.
    for (int i = 0; i < m.set_count; ++i)
        if (!fast || m.sets[i].efficiency_class > fast->efficiency_class ||
            (m.sets[i].efficiency_class == fast->efficiency_class &&
             m.sets[i].scheduling_class > fast->scheduling_class))
            fast = &m.sets[i];
    if (fast) t->fast_cache_group = fast->cache_group;
    bool seen[256] = {};
    t->core_count = 0;
    for (int i = 0; i < m.set_count; ++i)
        if (!seen[m.sets[i].core]) {
            seen[m.sets[i].core] = true;
            // The list holds table indexes, not core or processor numbers: the first entry found
            // for each core.
            t->core_list[t->core_count++] = i;
        }
    std::stable_sort(t->core_list, t->core_list + t->core_count, [&](int a, int b) {
        const SchedCpuSet &x = m.sets[a], &y = m.sets[b];
        if (x.efficiency_class != y.efficiency_class) return x.efficiency_class > y.efficiency_class;
        return x.scheduling_class > y.scheduling_class;
    });
}

int sched_rank_cores(const SchedTopology& t, uint64_t mask, int limit, int* out) {
    const SchedMachine& m = *t.machine;
    // The core that holds logical processor 0, or -1 when the table has none; the sort below puts
    // it behind its equals.
    int core0 = -1;
    for (int i = 0; i < m.set_count; ++i)
        if (m.sets[i].logical_processor == 0) core0 = m.sets[i].core;
    int n = 0;
    limit = std::min(limit, HOST_CPU_SETS_MAX);
    for (int i = 0; i < m.set_count && n < limit; ++i) {
        if (!in_mask(m.sets[i], mask)) continue;
        // `out` keeps one table index per core, and a better sibling takes its place.
        int* same = std::find_if(out, out + n, [&](int e) { return m.sets[e].core == m.sets[i].core; });
        if (same == out + n) out[n++] = i;
        else if (better(m.sets[i], m.sets[*same])) *same = i;
    }
    std::stable_sort(out, out + n, [&](int a, int b) {
        const SchedCpuSet &x = m.sets[a], &y = m.sets[b];
        if (x.efficiency_class != y.efficiency_class) return x.efficiency_class > y.efficiency_class;
        bool x0 = x.core == core0, y0 = y.core == core0;
        // This test comes before the scheduling class, so the core of processor 0 is last within
        // its efficiency class even when it has the higher scheduling class.
        if (x0 != y0) return y0;
        if (x.scheduling_class != y.scheduling_class) return x.scheduling_class > y.scheduling_class;
        return x.logical_processor < y.logical_processor;
    });
    return n;
}

// Null, empty and "all" do not restrict. A restricting list can give 0 as well, for example "slow"
// with a single cache group, so callers must look at the flag and not only at the mask.
uint64_t sched_cpu_list_mask(const SchedTopology& t, const char* cpus, bool* restricts) {
    *restricts = cpus && *cpus && std::strcmp(cpus, "all") != 0;
    const SchedMachine& m = *t.machine;
    if (!*restricts || !m.set_count) return 0;
    if (!std::strcmp(cpus, "fast")) return lps_where(m, ~uint64_t{0}, of_group, t.fast_cache_group);
    if (!std::strcmp(cpus, "slow")) return lps_where(m, ~uint64_t{0}, not_of_group, t.fast_cache_group);
    // Base 0 accepts decimal, 0x and leading-zero octal masks; text that is no number gives 0.
    return std::strtoull(cpus, nullptr, 0);
}

// `ids` needs room for every entry of the table; the ids come out in table order.
int sched_mask_to_sets(const SchedTopology& t, uint64_t mask, uint32_t* ids) {
    int n = 0;
    for (int i = 0; i < t.machine->set_count; ++i)
        if (in_mask(t.machine->sets[i], mask)) ids[n++] = t.machine->sets[i].id;
    return n;
}

int sched_cpu_list_to_sets(const SchedTopology& t, const char* cpus, uint32_t* ids) {
    bool restricts;
    uint64_t mask = sched_cpu_list_mask(t, cpus, &restricts);
    return restricts ? sched_mask_to_sets(t, mask, ids) : 0;
}

void sched_plan_build(const SchedTopology& t, const SchedBudget& b, const SchedPlanSettings& s, bool power_saving,
                      SchedPlan* p) {
    const SchedMachine& m = *t.machine;
    uint64_t a = affinity_of(m);
    bool restricts;
    uint64_t cpus = sched_cpu_list_mask(t, s.sched_cpus, &restricts);
    // A list that shares no processor with the affinity is ignored, since following it would leave
    // the plan nothing: affinity 0F with list F0 stays 0F.
    if (restricts && m.set_count && (a & cpus)) a &= cpus;
    *p = {};
    // Zero is a valid processor and a valid cache group, so "none" has to be set to -1 by hand.
    std::fill(p->ideal, p->ideal + SCHED_IDEAL_SLOTS, -1);
    p->game_group = -1;
    uint64_t bits = lps_where(m, a, [](const SchedCpuSet&, int) { return true; }, 0);
    if (m.set_count && bits) {
        p->processors = std::popcount(bits);
        p->all_mask = p->game_group_mask = bits;
        for (int i = 0; i < m.set_count; ++i)
            if (in_mask(m.sets[i], bits)) p->top_class = std::max<int32_t>(p->top_class, m.sets[i].efficiency_class);
        p->cores = distinct_cores(m, bits);
        p->smt = p->cores < p->processors;
        p->small = p->cores < 5;
        uint64_t fast = lps_where(m, a, of_class, p->top_class);
        p->hybrid = fast != bits;
        p->p_logical = std::popcount(fast);
        p->p_cores = distinct_cores(m, fast);
        p->e_cores = p->cores - p->p_cores;
        choose_game_group(m, a, bits, p);
        // On a hybrid machine the target is the top-class part of the game group; if that is
        // empty, the whole group is used.
        uint64_t target = p->hybrid ? fast & p->game_group_mask : p->game_group_mask;
        if (!target) target = p->game_group_mask;
        // A target that covers every allowed processor is stored as 0, so those slots are not
        // restricted at all.
        for (int k = 0; k < 4; ++k) p->mask[k] = target == bits ? 0 : target;
        int ranked[HOST_CPU_SETS_MAX];
        int c = sched_rank_cores(t, target, HOST_CPU_SETS_MAX, ranked);
        if (c > 0) {
            p->ideal[0] = m.sets[ranked[0]].logical_processor;
            p->ideal[1] = m.sets[ranked[c > 1 ? 1 : 0]].logical_processor;
            // With fewer than three cores the choice wraps: two cores give best, second, best, and
            // one core serves all three.
            p->ideal[2] = m.sets[ranked[2 % c]].logical_processor;
        }
        // Slot 4 takes whole cache groups that hold a top-class processor, so slower cores sharing
        // a cache with fast ones are included.
        uint64_t spurs = 0;
        for (int i = 0; i < m.set_count; ++i)
            if (in_mask(m.sets[i], fast)) spurs |= lps_where(m, a, of_group, m.sets[i].cache_group);
        p->mask[4] = spurs == bits ? 0 : spurs;
        p->mask[5] = target == bits || !p->hybrid ? 0 : target;
    } else {
        // Without a usable table the plan has counts only: no masks, no ideal processors, and each
        // processor counted as a core.
        int32_t n = std::max(s.cpus, 1);
        p->processors = p->cores = p->p_cores = p->p_logical = n;
        p->cache_groups = 1;
        p->small = s.cpus < 5;
    }
    if (s.cpus) p->small = b.budget_cores < 5;
    // Runs after the general plan because it reads the core counts and replaces some of the ideals
    // and masks.
    two_core_mode(t, b, s, p);
    workers_from(s.cpus ? s.cpus : p->processors, s.cpus ? b.budget_cores : p->cores, power_saving, p);
}

void sched_plan_query(const SchedPlan& plan, const SchedBudget& b, const SchedPlanSettings& s, bool power_saving,
                      SchedPlan* out) {
    *out = plan;
    // The masks are copied as built; only the budget, worker and spin figures are worked out
    // again, so a change of power state needs no new plan.
    if (!s.place_off) {
        workers_from(s.cpus ? s.cpus : plan.processors, s.cpus ? b.budget_cores : plan.cores, power_saving, out);
        return;
    }
    int32_t n = b.budget;
    // With placement off, 16 processors give 8 workers, or 6 when saving power; 32 give 16, which
    // is then cut to 12.
    int32_t w = power_saving && n >= kSpursSavingFrom ? kSpursMaxSaving : n / 2;
    out->spurs_workers = std::min(std::max(std::min(w, n - 1), 1), kSpursMax);
    bool many = n >= kManyProcessors && !power_saving;
    out->vertex_workers = many ? 3 : 1;
    out->idle_spin_us = many ? kIdleSpinLongUs : kIdleSpinShortUs;
    out->budget_processors = n;
    out->budget_cores = b.budget_cores;
}

void sched_lp_list_text(uint64_t mask, char (&out)[SCHED_LP_TEXT_CAP]) {
    unsigned len = 0;
    out[0] = 0;
    // The body moves lp on past a whole run at a time. Mask 2F becomes "0-3,5".
    for (int lp = 0; lp < SCHED_MASK_LPS;) {
        if (!(mask >> lp & 1)) {
            ++lp;
            continue;
        }
        int last = lp;
        while (last + 1 < SCHED_MASK_LPS && (mask >> (last + 1) & 1)) ++last;
        char run[32];
        const char* sep = len ? "," : "";
        int n = last > lp ? std::snprintf(run, sizeof run, "%s%d-%d", sep, lp, last)
                          : std::snprintf(run, sizeof run, "%s%d", sep, lp);
        // A run that would not fit is left out whole, so the text never ends in a cut number.
        if (len + static_cast<unsigned>(n) <= kLpTextMax) {
            std::memcpy(out + len, run, static_cast<size_t>(n) + 1);
            len += static_cast<unsigned>(n);
        }
        lp = last + 1;
    }
    // An empty mask prints as "all", in line with 0 meaning no restriction.
    if (!len) std::strcpy(out, "all");
}

void sched_topology_report(const SchedTopology& t, const SchedPlan& p, std::string* out) {
    char line[512];
    std::snprintf(line, sizeof line, "[sched] %d logical processors, fast cache group %u, best cores (LP):",
                  t.machine->set_count, t.fast_cache_group);
    *out += line;
    // Cores are shown by the processor number of their first table entry, in the topology's order.
    for (int i = 0; i < t.core_count && i < kBestCoresShown; ++i) {
        std::snprintf(line, sizeof line, " %u", t.machine->sets[t.core_list[i]].logical_processor);
        *out += line;
    }
    *out += "\n";
    char kind[128] = "one core type";
    if (p.hybrid)
        std::snprintf(kind, sizeof kind, "hybrid: %d P-cores (%d logical, class %d) + %d E-cores", p.p_cores,
                      p.p_logical, p.top_class, p.e_cores);
    char cache[256] = "one cache group";
    // Several groups but no game group: none was chosen because the candidate had too few cores.
    if (p.cache_groups >= 2 && p.game_group < 0) {
        std::snprintf(cache, sizeof cache, "%d cache groups, none of %d+ cores", p.cache_groups,
                      SCHED_GAME_GROUP_MIN_CORES);
    } else if (p.cache_groups >= 2) {
        char lps[SCHED_LP_TEXT_CAP], why[48] = "best-ranked core";
        sched_lp_list_text(p.game_group_mask, lps);
        if (p.by_l3) std::snprintf(why, sizeof why, "largest L3, %u MB", p.game_group_l3_kb / 1024);
        std::snprintf(cache, sizeof cache, "%d cache groups, the game in group %d (LP %s, %d cores: %s)",
                      p.cache_groups, p.game_group, lps, p.game_group_cores, why);
    }
    std::snprintf(line, sizeof line, "[sched] processors: %d logical, %d cores (of %d), %s%s%s; %s; %s\n",
                  p.processors, p.cores, t.machine->set_count, p.smt ? "SMT" : "no SMT", p.small ? ", small" : "",
                  p.two_core ? ", 2-core mode (PS3_TWO_CORE)" : "", kind, cache);
    *out += line;
}
