/*
 * Turns the scheduling settings into a SchedConfig, decides from it what one thread should get,
 * and words the outcome as log lines. sched_config_read comes first; sched_policy_decide then
 * combines the config with the processor plan and changes nothing on the host. The caller applies
 * the policy and hands the results to sched_thread_report as a SchedApplied. A policy points into
 * the config's text arrays, so the config must outlive it. `enabled` and `log` are not set by
 * sched_config_read, so they must be set separately before the decision and the report.
 */
#include "src/core/sched/sched_config.h"

#include <cstdio>
#include <cstring>

#include "src/core/sched/sched_setting.h"

namespace {

// Indexed by SchedRole, so the order must follow the enum. The names are also the endings of the
// PS3_SCHED_MMCSS_ and PS3_SCHED_CPUS_ settings: changing one here renames the settings too.
constexpr const char* kRoleNames[SCHED_ROLES] = {"PPU",     "MAIN",  "TICKER", "SPU", "SPURS",
                                                 "AUDIO",   "DECODER", "TIMER", "BG",  "VERTEX"};
// The first guest priority of the low PPU class: by default 1001 is still in the normal class and
// 1002 is low.
constexpr int32_t kDefaultPpuLo = 1002;
constexpr int32_t kManyProcessors = 24;
constexpr int64_t kUsPerSecond = 1000000;
constexpr unsigned kModeTextCap = 16;

// Priorities in the order they are read: roles MAIN to VERTEX, then the three PPU classes.
struct PrioritySetting {
    const char* name;
    int32_t fallback;
};
// Entry r - 1 belongs to role r, because PPU, role 0, has no single priority. SPU, for example, is
// role 3 and uses entry 2.
constexpr PrioritySetting kRolePriorities[SCHED_ROLES - 1] = {
    {"PS3_SCHED_PRIO_MAIN", 2},     {"PS3_SCHED_PRIO_TICKER", 2}, {"PS3_SCHED_PRIO_SPU", 2},
    {"PS3_SCHED_PRIO_SPURS", 1},    {"PS3_SCHED_PRIO_AUDIO", 15}, {"PS3_SCHED_PRIO_DECODER", 99},
    {"PS3_SCHED_PRIO_TIMER", 99},   {"PS3_SCHED_PRIO_BG", -1},    {"PS3_SCHED_PRIO_VERTEX", 1},
};
constexpr const char* kSlotLabels[SCHED_IDEAL_SLOTS] = {"game thread", "translation", "sound core"};

// An unknown role becomes BG, which keeps the lookups by role inside their tables.
uint32_t effective_role(uint32_t role) { return role < SCHED_ROLES ? role : SCHED_ROLE_BG; }

// The result indexes SchedPlan::mask; -1 means the thread is not placed. The first three slots
// also index the plan's ideal processors and kSlotLabels, so their numbers cannot be changed
// alone.
int placement_slot(uint32_t role, int32_t guest_priority, int32_t ppu_lo) {
    switch (role) {
    case SCHED_ROLE_PPU: return guest_priority < ppu_lo ? 3 : -1;
    case SCHED_ROLE_MAIN: return 0;
    case SCHED_ROLE_TICKER: return 1;
    case SCHED_ROLE_SPU: return 2;
    case SCHED_ROLE_SPURS: return 4;
    case SCHED_ROLE_VERTEX: return 5;
    default: return -1;
    }
}

// Zero counts as failed, as negative values do.
const char* result_text(int r) { return r > 0 ? "ok" : "FAILED"; }

// The CPU text: the role's CPU list, else the slot's plan mask, else `none`.
void cpu_text(const SchedThreadPolicy& p, const char* none, char (&out)[SCHED_LP_TEXT_CAP]) {
    if (p.cpu_list) sched_setting_copy(out, sizeof out, p.cpu_list);
    else if (p.plan_mask) sched_lp_list_text(p.plan_mask, out);
    else sched_setting_copy(out, sizeof out, none);
}

} // namespace

const char* sched_role_name(uint32_t role) { return kRoleNames[effective_role(role)]; }

const char* sched_subms_name(int mode) {
    return mode == SCHED_SUBMS_TIMER ? "timer" : mode == SCHED_SUBMS_PAUSE ? "pause" : "spin";
}

// The as-created marker is tested first, or it would be printed as a number or as time-critical.
// Ordinary values keep their sign: 2 becomes "+2".
void sched_priority_text(int32_t priority, char (&out)[16]) {
    if (priority == SCHED_PRIO_AS_CREATED) std::snprintf(out, sizeof out, "as created");
    else if (priority < SCHED_PRIO_TIME_CRITICAL) std::snprintf(out, sizeof out, "%+d", priority);
    else std::snprintf(out, sizeof out, "time-critical");
}

void sched_config_read(SchedConfig* c, SchedGetenv get, int64_t frequency, int32_t budget, bool power_saving) {
    c->timer_sleeps = sched_setting_switch(get("PS3_SCHED_TIMER"));
    c->ppu_lo = sched_setting_int(get("PS3_SCHED_PPU_LO"), kDefaultPpuLo);
    c->ideal_enabled = sched_setting_switch(get("PS3_SCHED_IDEAL"));
    c->place_enabled = sched_setting_switch(get("PS3_SCHED_PLACE"));
    const char* mode = get("PS3_SCHED_SUBMS");
    // Records that the setting was present, even if its text is not a known mode.
    c->subms_explicit = mode != nullptr;
    char text[kModeTextCap];
    // An explicit setting wins. Otherwise a budget of 8 gives "timer", 24 gives "spin", and 32
    // with power saving gives "timer" again.
    sched_setting_copy(text, sizeof text, mode ? mode : budget < kManyProcessors || power_saving ? "timer" : "spin");
    // Any other text selects spin, even on a machine whose default would be the timer.
    c->subms_mode = !std::strcmp(text, "pause") ? SCHED_SUBMS_PAUSE
                    : !std::strcmp(text, "timer") ? SCHED_SUBMS_TIMER
                                                  : SCHED_SUBMS_SPIN;
    // Microseconds become counter ticks, widened to 64 bits before the product: 500 us at
    // 10,000,000 ticks per second is 5,000,000,000 before the division, too large for 32 bits, and
    // 5,000 after it.
    int64_t spin = int64_t{sched_setting_int(get("PS3_SCHED_SPIN_US"), 0)} * frequency / kUsPerSecond;
    // A negative setting, or one shorter than a tick, means no spin.
    c->spin_qpc = spin < 1 ? 0 : spin;
    // Only fills the PPU place: sched_policy_decide takes PPU priorities from the three class
    // values below.
    c->priority[0] = 0;
    for (uint32_t r = 1; r < SCHED_ROLES; ++r)
        c->priority[r] = sched_setting_int(get(kRolePriorities[r - 1].name), kRolePriorities[r - 1].fallback);
    c->priority[SCHED_PRIO_PPUHI] = sched_setting_int(get("PS3_SCHED_PRIO_PPUHI"), 2);
    c->priority_ppu = sched_setting_int(get("PS3_SCHED_PRIO_PPU"), 2);
    c->priority_ppulo = sched_setting_int(get("PS3_SCHED_PRIO_PPULO"), SCHED_PRIO_AS_CREATED);
    for (uint32_t r = 0; r < SCHED_ROLES; ++r) {
        // The longest name, PS3_SCHED_MMCSS_DECODER, has 23 characters and fits.
        // sched_policy_decide treats an empty stored text as no setting.
        char name[40];
        std::snprintf(name, sizeof name, "PS3_SCHED_MMCSS_%s", kRoleNames[r]);
        sched_setting_copy(c->mmcss_task[r], SCHED_TASK_CAP, get(name));
        std::snprintf(name, sizeof name, "PS3_SCHED_CPUS_%s", kRoleNames[r]);
        sched_setting_copy(c->cpu_list[r], SCHED_CPU_LIST_CAP, get(name));
    }
    c->throttle = sched_setting_switch(get("PS3_SCHED_THROTTLE"));
    const char* cls = get("PS3_PRIORITY_CLASS");
    sched_setting_copy(c->priority_class, sizeof c->priority_class, cls ? cls : "normal");
}

SchedThreadPolicy sched_policy_decide(const SchedConfig& c, const SchedPlan& plan, bool power_saving, uint32_t role,
                                      int32_t gp) {
    SchedThreadPolicy p{};
    p.r = effective_role(role);
    p.tag_own = p.r == SCHED_ROLE_PPU || p.r == SCHED_ROLE_MAIN;
    p.slot = -1;
    p.ideal = -1;
    p.priority = SCHED_PRIO_AS_CREATED;
    if (!c.enabled) {
        // With the policy off one rule remains: PPU threads of high guest priority are still
        // raised. The others keep the priority they were created with and get no placement.
        if (p.r == SCHED_ROLE_PPU && gp <= SCHED_PPU_HIGH_LIMIT) p.priority = SCHED_PRIO_ABOVE_NORMAL;
        return p;
    }
    // A lower guest number is more urgent. The high limit is tested before `ppu_lo`, so it wins
    // even if PS3_SCHED_PPU_LO is set below it.
    if (p.r != SCHED_ROLE_PPU) p.priority = c.priority[p.r];
    else if (gp <= SCHED_PPU_HIGH_LIMIT) p.priority = c.priority[SCHED_PRIO_PPUHI];
    else p.priority = gp < c.ppu_lo ? c.priority_ppu : c.priority_ppulo;
    // PPU threads get no MMCSS task, whatever is configured for that role.
    if (p.r != SCHED_ROLE_PPU && c.mmcss_task[p.r][0]) p.mmcss = c.mmcss_task[p.r];
    if (c.place_enabled) p.slot = placement_slot(role, gp, c.ppu_lo);
    // A configured CPU list replaces the plan's mask and applies even when placement is off. It
    // does not suppress the ideal processor chosen below.
    if (c.cpu_list[p.r][0]) p.cpu_list = c.cpu_list[p.r];
    else if (p.slot >= 0) p.plan_mask = plan.mask[p.slot];
    // Slots 3 to 5 have no ideal processor, and a negative plan entry means that none was chosen.
    if (c.ideal_enabled && p.slot >= 0 && p.slot < SCHED_IDEAL_SLOTS && plan.ideal[p.slot] >= 0)
        p.ideal = plan.ideal[p.slot];
    // Background threads have no slot, so the two branches never compete. The first depends on
    // power saving alone, not on the throttle setting.
    if (p.r == SCHED_ROLE_BG && power_saving) p.throttle = SCHED_THROTTLE_ECO;
    else if (p.slot >= 0 && c.throttle) p.throttle = SCHED_THROTTLE_NEVER;
    return p;
}

void sched_thread_report(const SchedConfig& c, const SchedThreadPolicy& p, const SchedApplied& a, const char* name,
                         int32_t gp, std::string* out) {
    const char* who = name && *name ? name : "?";
    // Three states: negative prints nothing, zero is a failure, positive is success.
    const char* set_result = a.cpu_set < 0 ? "" : a.cpu_set ? "(ok)" : "(FAILED)";
    char cpus[SCHED_LP_TEXT_CAP];
    char line[512];
    if (c.log) {
        cpu_text(p, "-", cpus);
        // Shows the priority read back from the host, whereas the short form below shows the one
        // requested. The empty strings keep the arguments in step with the format when there is no
        // MMCSS task.
        std::snprintf(line, sizeof line, "[sched] thread '%s' role=%s guest_prio=%d -> host prio %d%s%s%s cpus=%s%s ideal=%d\n",
                      who, kRoleNames[p.r], gp, a.priority_read, p.mmcss ? " mmcss=" : "", p.mmcss ? p.mmcss : "",
                      p.mmcss ? (a.mmcss > 0 ? "(ok)" : "(FAILED)") : "", cpus, set_result, p.ideal);
        *out += line;
        return;
    }
    // Without the full log only the three labelled slots are reported. The test also keeps the
    // kSlotLabels index in range, and with placement off it drops the line, since the slot is then
    // -1.
    if (p.slot < 0 || p.slot >= SCHED_IDEAL_SLOTS) return;
    cpu_text(p, "none", cpus);
    char prio[16], ideal[32] = "none", throttle[24] = "not set";
    sched_priority_text(p.priority, prio);
    if (p.ideal >= 0) std::snprintf(ideal, sizeof ideal, "LP %d (%s)", p.ideal, result_text(a.ideal));
    if (p.throttle != SCHED_THROTTLE_NOT_SET)
        std::snprintf(throttle, sizeof throttle, "%s (%s)", p.throttle == SCHED_THROTTLE_NEVER ? "never" : "on",
                      result_text(a.throttle));
    std::snprintf(line, sizeof line, "[sched] %s '%s': priority %s, ideal processor %s, CPU set %s%s, EcoQoS %s\n",
                  kSlotLabels[p.slot], who, prio, ideal, cpus, a.cpu_set < 0 ? "" : a.cpu_set ? " (ok)" : " (FAILED)",
                  throttle);
    *out += line;
}

// Appends one of three layouts: placement off, two-core mode, or the general case.
void sched_placement_report(const SchedConfig& c, const SchedPlan& p, std::string* out) {
    char line[640];
    if (!c.place_enabled) {
        std::snprintf(line, sizeof line, "[sched] placement: off (PS3_SCHED_PLACE=0); SPURS %d at a time, vertex workers %d\n",
                      p.spurs_workers, p.vertex_workers);
        *out += line;
        return;
    }
    char game[16], translation[16], sound[16], spurs[16], vertex[16];
    sched_priority_text(c.priority[SCHED_ROLE_MAIN], game);
    sched_priority_text(c.priority[SCHED_ROLE_TICKER], translation);
    sched_priority_text(c.priority[SCHED_ROLE_SPU], sound);
    sched_priority_text(c.priority[SCHED_ROLE_SPURS], spurs);
    sched_priority_text(c.priority[SCHED_ROLE_VERTEX], vertex);
    char a[SCHED_LP_TEXT_CAP], b[SCHED_LP_TEXT_CAP];
    if (p.two_core_own) {
        sched_lp_list_text(p.mask[0], a);
        sched_lp_list_text(p.worker_mask, b);
        // Equality is tested first, since a shared mask is also non-zero. A zero mask means no
        // restriction.
        const char* others = p.mask[3] == p.mask[0] ? "on the game thread's core"
                             : p.mask[3]            ? "with the workers"
                                                    : "anywhere";
        std::snprintf(line, sizeof line,
                      "[sched] placement: 2-core mode, the game thread on its own core (LP %s), ideal LP %d; "
                      "translation, sound core and workers on LP %s, ideal LP %d / %d; game's other threads %s\n",
                      a, p.ideal[0], b, p.ideal[1], p.ideal[2], others);
        *out += line;
        std::snprintf(line, sizeof line,
                      "[sched] placement: SPURS %d at a time, vertex workers %d (idle spin %d); priorities: game %s, "
                      "translation %s, sound %s, workers %s/%s\n",
                      p.spurs_workers, p.vertex_workers, p.idle_spin_us, game, translation, sound, spurs, vertex);
        *out += line;
        return;
    }
    // These texts describe an unrestricted plan; each is replaced below only where the plan or the
    // settings say otherwise.
    char where[160] = "on any processor", ideal[64] = "no ideal processors", workers[160] = "anywhere";
    if (p.mask[0]) {
        sched_lp_list_text(p.mask[0], a);
        std::snprintf(where, sizeof where, "on LP %s (%s)", a, p.hybrid ? "P-cores" : "one cache group");
    }
    if (c.ideal_enabled && p.ideal[0] >= 0)
        std::snprintf(ideal, sizeof ideal, "ideal LP %d / %d / %d", p.ideal[0], p.ideal[1], p.ideal[2]);
    if (p.mask[5]) {
        sched_lp_list_text(p.mask[5], b);
        std::snprintf(workers, sizeof workers, "skinning anywhere, vertex fetch on LP %s", b);
    }
    std::snprintf(line, sizeof line, "[sched] placement: game thread, translation, sound core %s, %s; game's other threads %s\n",
                  where, ideal, p.mask[3] ? "the same" : "anywhere");
    *out += line;
    std::snprintf(line, sizeof line,
                  "[sched] placement: workers %s; SPURS %d at a time, vertex workers %d; priorities: game %s, "
                  "translation %s, sound %s, workers %s/%s\n",
                  workers, p.spurs_workers, p.vertex_workers, game, translation, sound, spurs, vertex);
    *out += line;
}
