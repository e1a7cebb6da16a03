/*
 * Settles whether the runtime saves power and words the short machine reports on power, load and
 * clock. sched_power_decide asks its sources in a fixed order and stops at the first that gives a
 * reason; its last source, sched_mobile_cpu_name, cuts the processor's name into tokens for
 * mobile_token. The machine's facts arrive through the readers of a SchedMachineFacts, and the
 * table at the end connects these to the host layer. No state is kept here between calls: the
 * previous load sample belongs to the caller.
 */
#include "src/core/sched/sched_power.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "src/core/sched/sched_setting.h"

namespace {

constexpr unsigned kTokenMax = 31;
constexpr unsigned kNameCap = 128;
constexpr unsigned kPlanNameCap = 160;
constexpr uint64_t kTicksPerSecond = 10000000;  // 100 ns units
constexpr const char* kMobileSuffixes[] = {"G1", "G4", "G7", "H", "HK", "HL", "HQ", "HS", "HX", "P", "U", "V", "Y"};

// Two shapes pass: N and digits only, 4 or 5 characters in all (N100), or 3 to 5 digits followed
// by exactly one listed suffix. "7840HS" splits into 7840 and HS and passes; "14900K" fails
// because K is not listed.
bool mobile_token(const char* t, size_t n) {
    size_t digits = 0;
    if (t[0] == 'N') {
        // Ends as the index of the last digit, which equals n - 1 only if nothing but digits
        // follows the N.
        for (size_t i = 1; i < n && std::isdigit(static_cast<unsigned char>(t[i])); ++i) digits = i;
        if (digits + 1 == n && (n == 4 || n == 5)) return true;
    }
    digits = 0;
    while (digits < n && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
    if (digits < 3 || digits > 5) return false;
    // The lengths must agree before the bytes are compared, so H does not match a token ending in
    // HX.
    for (const char* s : kMobileSuffixes)
        if (std::strlen(s) == n - digits && !std::memcmp(s, t + digits, n - digits)) return true;
    return false;
}

bool ends_token(char c) { return !c || c == ' ' || c == '(' || c == '-' || c == ')'; }

// Appends while room is left, cut at the capacity.
void append(char* out, uint32_t cap, const char* format, ...) __attribute__((format(printf, 3, 4)));
// `out` must already hold a terminated string, since writing starts at its terminator.
void append(char* out, uint32_t cap, const char* format, ...) {
    size_t len = std::strlen(out);
    if (len + 1 >= cap) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(out + len, cap - len, format, args);
    va_end(args);
}

} // namespace

bool sched_mobile_cpu_name(const char* name) {
    // These series are accepted by name because a token such as "Z1" has no leading digits for
    // mobile_token to count.
    if (std::strstr(name, "Ryzen") && (std::strstr(name, "Ryzen Z") || std::strstr(name, "Ryzen AI"))) return true;
    const char* p = name;
    while (*p) {
        while (*p == ' ' || *p == '(' || *p == ')' || *p == '-') ++p;
        const char* start = p;
        while (!ends_token(*p) && static_cast<size_t>(p - start) < kTokenMax) ++p;
        // In "Core(TM) i7-1260P" the hyphen ends "i7", so "1260P" is tested by itself and passes.
        // The loop below then drops what is left of a bracketed or overlong token.
        if (p > start && mobile_token(start, static_cast<size_t>(p - start))) return true;
        while (*p && *p != ' ' && *p != '-') ++p;
    }
    return false;
}

// Only the first character of a forced setting counts: 0 is off, anything else on. In automatic
// mode `saving` starts true and each check that finds a reason returns at once, so only the final
// name check can clear it, leaving the reason empty.
void sched_power_decide(const char* laptop, const SchedMachineFacts& f, SchedPowerDecision* d) {
    d->reason[0] = 0;
    if (laptop && *laptop && std::strcmp(laptop, "auto") != 0) {
        bool on = laptop[0] != '0';
        d->source = on ? SCHED_POWER_FORCED_ON : SCHED_POWER_FORCED_OFF;
        d->saving = on;
        sched_setting_copy(d->reason, sizeof d->reason, on ? "PS3_LAPTOP=1 (the launcher setting)" : "PS3_LAPTOP=0");
        return;
    }
    d->source = SCHED_POWER_AUTO;
    d->saving = true;
    HostPowerStatus s;
    // When the reading fails, both battery checks are skipped and the power plan is asked next.
    if (f.power_status(&s)) {
        if (s.battery == HOST_BATTERY_PRESENT) {
            std::snprintf(d->reason, sizeof d->reason, "this PC has a battery: laptop or handheld%s",
                          s.ac == 0 ? ", running on it now" : "");
            return;
        }
        if (s.saver) {
            sched_setting_copy(d->reason, sizeof d->reason, "battery saver is on");
            return;
        }
    }
    if (f.plan_is_saver()) {
        sched_setting_copy(d->reason, sizeof d->reason, "the \"Power saver\" power plan is active");
        return;
    }
    char name[kNameCap];
    if (!f.cpu_name(name, sizeof name) || !sched_mobile_cpu_name(name)) {
        d->saving = false;
        return;
    }
    const char* shown = name;
    while (*shown == ' ') ++shown;
    std::snprintf(d->reason, sizeof d->reason, "a mobile processor: %s", shown);
}

bool sched_power_text_from(const SchedMachineFacts& f, char* out, uint32_t cap, int32_t* held_back) {
    if (!out || !cap) return false;
    out[0] = 0;
    if (held_back) *held_back = 0;
    HostPowerStatus s;
    if (f.power_status(&s)) {
        append(out, cap, "%s", s.ac == 1 ? "on AC power" : s.ac == 0 ? "on battery" : "power source unknown");
        if (s.battery == HOST_BATTERY_NONE) append(out, cap, " (no battery: a desktop PC)");
        else if (s.battery == HOST_BATTERY_PRESENT && s.percent >= 0 && s.percent <= 100)
            append(out, cap, " (battery %u %%%s)", static_cast<unsigned>(s.percent), s.saver ? ", battery saver on" : "");
    }
    char plan[kPlanNameCap];
    if (f.plan_name(plan, sizeof plan)) append(out, cap, ", power plan \"%s\"", plan);
    uint32_t max = 0, limit = 0;
    if (f.clock_limits(&max, &limit) && max > 0) {
        // A limit of zero counts as no limit, so it is not reported as held back.
        if (!limit) limit = max;
        append(out, cap, ", processor clock limit %lu of %lu MHz", static_cast<unsigned long>(limit),
               static_cast<unsigned long>(max));
        // Tests limit / max < 0.97 in integers, widened to 64 bits so the products cannot
        // overflow. With a maximum of 3000 MHz, anything below 2910 is held back.
        if (uint64_t{limit} * 100 < uint64_t{max} * 97) {
            append(out, cap, " (held back: heat or the power plan)");
            if (held_back) *held_back = 1;
        }
    }
    return out[0] != 0;
}

// The first call only stores its sample. A line needs more than one second since the last sample
// and counters that have not run backwards; the sample is replaced either way, so calls must be
// spaced accordingly.
bool sched_load_step(SchedLoadSample* prev, SchedLoadSample now, int cpu_count, int32_t budget, char* out,
                     int32_t cap) {
    bool wrote = false;
    if (prev->now && now.now > prev->now + kTicksPerSecond && now.busy >= prev->busy && now.game >= prev->game) {
        // Busy time over elapsed time is the average number of busy processors: 30,000,000 ticks
        // within 20,000,000 give 1.5.
        double elapsed = static_cast<double>(now.now - prev->now);
        double system = static_cast<double>(now.busy - prev->busy) / elapsed;
        double game = static_cast<double>(now.game - prev->game) / elapsed;
        double others = system - game > 0 ? system - game : 0;
        std::snprintf(out, static_cast<size_t>(cap),
                      "other programs %.1f of %lu logical processors busy, the game %.1f (of %d it may use)", others,
                      static_cast<unsigned long>(cpu_count), game, budget);
        wrote = true;
    }
    *prev = now;
    return wrote;
}

bool sched_clock_line(double percent, double base_mhz, char* out, int32_t cap) {
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(base_mhz > 0)) return false;
    // Dividing by 100 for the percentage and 1000 for GHz gives 100000: 3000 MHz at 120 % is 3.60
    // GHz.
    std::snprintf(out, static_cast<size_t>(cap), "processors at %.2f GHz on average (%.0f %% of their %.2f)",
                  base_mhz * percent / 100000.0, percent, base_mhz / 1000.0);
    return true;
}

// The order must follow the struct's fields. The two name readers have the same type, so swapping
// them would still compile.
const SchedMachineFacts sched_host_facts = {host_power_status, host_power_plan_is_saver, host_power_plan_name,
                                            host_cpu_name, host_cpu_clock_limits};
