/*
 * Follows a setting from its text to the thread it affects. The first tests check how numbers and
 * switches are parsed and what sched_config_read makes of them; the policy tests then combine a
 * config with the fixed test_plan() and check the decision per role and the report lines. config()
 * replaces the global variables that fake_policy_get reads, so each case starts from its own
 * settings alone. Power saving is passed separately to the config and to the policy decision,
 * because each depends on it in its own way.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "src/core/sched/sched_config.h"
#include "src/core/sched/sched_setting.h"

namespace {

// Global because the getter is given only a name. config() replaces the whole map, so nothing
// carries over from one case to the next.
std::map<std::string, std::string> g_vars;
const char* fake_policy_get(const char* name) {
    auto it = g_vars.find(name);
    return it == g_vars.end() ? nullptr : it->second.c_str();
}

// Clock ticks per second. At this rate one tick is a nanosecond and a microsecond is 1000 ticks,
// which keeps the expected spin_qpc values easy to read.
constexpr int64_t kNs = 1000000000;

// enabled and log are filled in first, with the same parsing rules the tests check, and the rest
// is read into the same struct. The default budget of 16 selects the timer mode when no mode is
// set.
SchedConfig config(std::map<std::string, std::string> vars, int32_t budget = 16, bool power_saving = false) {
    g_vars = std::move(vars);
    SchedConfig c{};
    c.enabled = sched_setting_switch(fake_policy_get("PS3_SCHED"));
    c.log = sched_setting_int(fake_policy_get("PS3_SCHED_LOG"), 0);
    sched_config_read(&c, fake_policy_get, kNs, budget, power_saving);
    return c;
}

TEST(SchedSetting, IntegerRule) {
    // The default, 7 here, is used only for null or empty text. A leading x in either case gives
    // 99, the value that leaves a priority as it was created. Otherwise the base follows C
    // notation ("010" is 8), trailing letters are ignored, text without digits is 0 rather than
    // the default, and numbers too large or too small stop at the int32 limits.
    struct {
        const char* text;
        int32_t want;
    } cases[] = {{nullptr, 7}, {"", 7},       {"X", 99},        {"xyz", 99},         {"0x1F", 31},
                 {"010", 8},   {"-1", -1},    {"12abc", 12},    {"abc", 0},          {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN}, {" 5", 5},        {"0x", 0}};
    for (auto& c : cases) EXPECT_EQ(sched_setting_int(c.text, 7), c.want) << (c.text ? c.text : "(null)");
    // A switch is on unless its text reads as the number 0. "no" has no digits and so turns it
    // off, while "X" reads as 99 and leaves it on.
    struct {
        const char* text;
        bool on;
    } switches[] = {{nullptr, true}, {"", true}, {"X", true}, {"0", false}, {"00", false}, {"0x0", false}, {"no", false},
                    {"2", true}};
    for (auto& s : switches) EXPECT_EQ(sched_setting_switch(s.text), s.on) << (s.text ? s.text : "(null)");
    // Read as decimal only: "0x10" stops at the x and gives 0, the same as unset. Negative numbers
    // also become 0, and large ones stop at SCHED_CPUS_MAX.
    struct {
        const char* text;
        int32_t want;
    } cpus[] = {{nullptr, 0}, {"6", 6}, {"-3", 0}, {"0x10", 0}, {"garbage", 0}, {"99999999999", SCHED_CPUS_MAX}};
    for (auto& c : cpus) EXPECT_EQ(sched_setting_cpus(c.text), c.want);
}

TEST(SchedConfig, SettingsAndSleepMode) {
    // With no mode set, 32 processors spin and 16 use the timer, and power saving brings 32 back
    // to the timer. A set mode must match exactly: "Timer", an empty string and "timer" with a
    // tail all mean spin and still count as explicit. For the spin length, "X" is 99 microseconds
    // or 99000 ticks, a negative number is 0, and the largest needs 64-bit arithmetic.
    struct {
        const char* name;
        std::map<std::string, std::string> vars;
        int32_t budget;
        bool power_saving;
        int mode;
        bool explicit_mode;
        int64_t spin_qpc;
    } cases[] = {
        {"16 processors", {}, 16, false, SCHED_SUBMS_TIMER, false, 0},
        {"32 processors", {}, 32, false, SCHED_SUBMS_SPIN, false, 0},
        {"32 processors saving power", {}, 32, true, SCHED_SUBMS_TIMER, false, 0},
        {"Timer is not timer", {{"PS3_SCHED_SUBMS", "Timer"}}, 16, false, SCHED_SUBMS_SPIN, true, 0},
        {"pause", {{"PS3_SCHED_SUBMS", "pause"}}, 32, false, SCHED_SUBMS_PAUSE, true, 0},
        {"empty is spin", {{"PS3_SCHED_SUBMS", ""}}, 16, false, SCHED_SUBMS_SPIN, true, 0},
        {"timer with a tail", {{"PS3_SCHED_SUBMS", "timerxxxxxxxxxxxxxxxxxxx"}}, 16, false, SCHED_SUBMS_SPIN, true, 0},
        {"spin X", {{"PS3_SCHED_SPIN_US", "X"}}, 16, false, SCHED_SUBMS_TIMER, false, 99000},
        {"spin negative", {{"PS3_SCHED_SPIN_US", "-5"}}, 16, false, SCHED_SUBMS_TIMER, false, 0},
        {"spin huge", {{"PS3_SCHED_SPIN_US", "0x7FFFFFFF"}}, 16, false, SCHED_SUBMS_TIMER, false,
         int64_t{INT32_MAX} * 1000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SchedConfig cfg = config(c.vars, c.budget, c.power_saving);
        EXPECT_EQ(cfg.subms_mode, c.mode);
        EXPECT_EQ(cfg.subms_explicit, c.explicit_mode);
        EXPECT_EQ(cfg.spin_qpc, c.spin_qpc);
    }
    // Long values are cut to fit their fixed buffers: the 26-character processor list keeps 23
    // characters and the 40-character task name keeps 31.
    SchedConfig cfg = config({{"PS3_SCHED_MMCSS_AUDIO", "Pro Audio"},
                              {"PS3_SCHED_CPUS_SPU", "0123456789abcdef0123456789"},
                              {"PS3_SCHED_MMCSS_BG", std::string(40, 'm')},
                              {"PS3_PRIORITY_CLASS", "High"}});
    EXPECT_STREQ(cfg.mmcss_task[SCHED_ROLE_AUDIO], "Pro Audio");
    EXPECT_STREQ(cfg.cpu_list[SCHED_ROLE_SPU], "0123456789abcdef0123456");
    EXPECT_EQ(std::string(cfg.mmcss_task[SCHED_ROLE_BG]), std::string(31, 'm'));
    EXPECT_STREQ(cfg.priority_class, "High");
    EXPECT_EQ(cfg.ppu_lo, 1002);
    // Indexed by the same numbers as cfg.priority. A new entry before SCHED_PRIO_PPUHI needs one
    // here as well, or the loop reads past this array.
    int32_t defaults[] = {0, 2, 2, 2, 1, 15, 99, 99, -1, 1, 2};
    for (uint32_t r = 0; r <= SCHED_PRIO_PPUHI; ++r) EXPECT_EQ(cfg.priority[r], defaults[r]) << r;
    EXPECT_EQ(cfg.priority_ppu, 2);
    EXPECT_EQ(cfg.priority_ppulo, 99);
}

// Every slot has the same mask, LP 4-7, so a wrong slot is told apart by the slot number and the
// ideal processor, not by the mask. Worker numbers stay 0 until a test sets them.
SchedPlan test_plan() {
    SchedPlan p{};
    for (int k = 0; k < SCHED_SLOTS; ++k) p.mask[k] = 0xF0;
    p.ideal[0] = 4;
    p.ideal[1] = 5;
    p.ideal[2] = 6;
    return p;
}

TEST(SchedPolicy, ByRole) {
    // For guest threads a lower number is more urgent: 255 takes the PPUHI priority, 1001 the
    // normal one, and 1500 lies beyond the default threshold of 1002, so it keeps its own priority
    // (99) and gets no slot. Raising the threshold to 2000 makes 1500 normal again. A thread
    // without a slot has mask 0 and ideal -1. With the policy off, only the high guest thread is
    // still raised, by 1. Role 12 is throttled like BG but gets priority 0 instead of -1.
    struct {
        const char* name;
        std::map<std::string, std::string> vars;
        bool power_saving;
        uint32_t role;
        int32_t guest_priority;
        int32_t priority;
        int slot;
        uint64_t mask;
        int ideal;
        SchedThrottle throttle;
        const char* mmcss;
    } cases[] = {
        {"PPU normal", {}, false, SCHED_ROLE_PPU, 1001, 2, 3, 0xF0, -1, SCHED_THROTTLE_NEVER, nullptr},
        {"PPU 1500", {}, false, SCHED_ROLE_PPU, 1500, 99, -1, 0, -1, SCHED_THROTTLE_NOT_SET, nullptr},
        {"PPU 1500, threshold 2000", {{"PS3_SCHED_PPU_LO", "2000"}}, false, SCHED_ROLE_PPU, 1500, 2, 3, 0xF0, -1,
         SCHED_THROTTLE_NEVER, nullptr},
        {"PPU high", {{"PS3_SCHED_PRIO_PPUHI", "1"}}, false, SCHED_ROLE_PPU, 255, 1, 3, 0xF0, -1, SCHED_THROTTLE_NEVER,
         nullptr},
        {"MAIN", {}, false, SCHED_ROLE_MAIN, 1001, 2, 0, 0xF0, 4, SCHED_THROTTLE_NEVER, nullptr},
        {"TICKER without ideal", {{"PS3_SCHED_IDEAL", "0"}}, false, SCHED_ROLE_TICKER, 0, 2, 1, 0xF0, -1,
         SCHED_THROTTLE_NEVER, nullptr},
        {"SPU", {}, false, SCHED_ROLE_SPU, 0, 2, 2, 0xF0, 6, SCHED_THROTTLE_NEVER, nullptr},
        {"SPURS", {}, false, SCHED_ROLE_SPURS, 0, 1, 4, 0xF0, -1, SCHED_THROTTLE_NEVER, nullptr},
        {"AUDIO X", {{"PS3_SCHED_PRIO_AUDIO", "X"}}, false, SCHED_ROLE_AUDIO, 0, 99, -1, 0, -1,
         SCHED_THROTTLE_NOT_SET, nullptr},
        {"AUDIO Pro Audio", {{"PS3_SCHED_MMCSS_AUDIO", "Pro Audio"}}, false, SCHED_ROLE_AUDIO, 0, 15, -1, 0, -1,
         SCHED_THROTTLE_NOT_SET, "Pro Audio"},
        {"PPU task ignored", {{"PS3_SCHED_MMCSS_PPU", "Games"}}, false, SCHED_ROLE_PPU, 1001, 2, 3, 0xF0, -1,
         SCHED_THROTTLE_NEVER, nullptr},
        {"TIMER", {}, false, SCHED_ROLE_TIMER, 0, 99, -1, 0, -1, SCHED_THROTTLE_NOT_SET, nullptr},
        {"BG", {}, false, SCHED_ROLE_BG, 0, -1, -1, 0, -1, SCHED_THROTTLE_NOT_SET, nullptr},
        {"BG saving power", {}, true, SCHED_ROLE_BG, 0, -1, -1, 0, -1, SCHED_THROTTLE_ECO, nullptr},
        {"role 12 is BG but has no slot", {}, true, 12, 0, -1, -1, 0, -1, SCHED_THROTTLE_ECO, nullptr},
        {"VERTEX", {}, false, SCHED_ROLE_VERTEX, 0, 1, 5, 0xF0, -1, SCHED_THROTTLE_NEVER, nullptr},
        {"VERTEX, throttling left", {{"PS3_SCHED_THROTTLE", "0"}}, false, SCHED_ROLE_VERTEX, 0, 1, 5, 0xF0, -1,
         SCHED_THROTTLE_NOT_SET, nullptr},
        {"placement off", {{"PS3_SCHED_PLACE", "0"}}, false, SCHED_ROLE_MAIN, 1001, 2, -1, 0, -1,
         SCHED_THROTTLE_NOT_SET, nullptr},
        {"policy off: PPU high", {{"PS3_SCHED", "0"}}, false, SCHED_ROLE_PPU, 100, 1, -1, 0, -1,
         SCHED_THROTTLE_NOT_SET, nullptr},
        {"policy off: PPU normal", {{"PS3_SCHED", "0"}}, false, SCHED_ROLE_PPU, 1001, 99, -1, 0, -1,
         SCHED_THROTTLE_NOT_SET, nullptr},
        {"policy off: MAIN", {{"PS3_SCHED", "0"}}, false, SCHED_ROLE_MAIN, 1001, 99, -1, 0, -1,
         SCHED_THROTTLE_NOT_SET, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SchedConfig cfg = config(c.vars);  // the policy points into it
        SchedThreadPolicy p = sched_policy_decide(cfg, test_plan(), c.power_saving, c.role, c.guest_priority);
        EXPECT_EQ(p.priority, c.priority);
        EXPECT_EQ(p.slot, c.slot);
        EXPECT_EQ(p.plan_mask, c.mask);
        EXPECT_EQ(p.ideal, c.ideal);
        EXPECT_EQ(p.throttle, c.throttle);
        // EXPECT_STREQ treats two null pointers as equal, so cases without a multimedia task can
        // simply expect nullptr.
        EXPECT_STREQ(p.mmcss, c.mmcss);
    }
    // A processor list set for the role itself takes the place of the plan's mask, which is then
    // 0, so the two never compete.
    SchedConfig cfg = config({{"PS3_SCHED_CPUS_MAIN", "fast"}});
    SchedThreadPolicy own = sched_policy_decide(cfg, test_plan(), false, SCHED_ROLE_MAIN, 1001);
    EXPECT_STREQ(own.cpu_list, "fast");
    EXPECT_EQ(own.plan_mask, 0u);
}

TEST(SchedPolicy, ThreadLines) {
    // With PS3_SCHED_LOG=1 each of these threads gets the long line, which prints the priority
    // found in the applied results: 0 for main, although 2 was wanted. Without it, the game thread
    // and the sound core get a short line with the wanted priority, +2 even where 0 was applied.
    // In that short line only 1 counts as ok; the refused sound core has zeros and a -1, and all
    // three steps print FAILED. A null thread name prints as '?'.
    struct {
        const char* name;
        std::map<std::string, std::string> vars;
        uint32_t role;
        const char* thread;
        SchedApplied applied;
        const char* line;
    } cases[] = {
        {"logged main", {{"PS3_SCHED_LOG", "1"}}, SCHED_ROLE_MAIN, "main", {0, -1, 0, -1, 0},
         "[sched] thread 'main' role=MAIN guest_prio=1001 -> host prio 0 cpus=4-7(FAILED) ideal=4\n"},
        {"logged timer", {{"PS3_SCHED_LOG", "1"}}, SCHED_ROLE_TIMER, "sys_timer", {0, -1, -1, -1, -1},
         "[sched] thread 'sys_timer' role=TIMER guest_prio=1001 -> host prio 0 cpus=- ideal=-1\n"},
        {"logged audio task", {{"PS3_SCHED_LOG", "1"}, {"PS3_SCHED_MMCSS_AUDIO", "Pro Audio"}}, SCHED_ROLE_AUDIO,
         nullptr, {15, 1, -1, -1, -1},
         "[sched] thread '?' role=AUDIO guest_prio=1001 -> host prio 15 mmcss=Pro Audio(ok) cpus=- ideal=-1\n"},
        {"game thread", {}, SCHED_ROLE_MAIN, "main", {2, -1, 1, 1, 1},
         "[sched] game thread 'main': priority +2, ideal processor LP 4 (ok), CPU set 4-7 (ok), EcoQoS never (ok)\n"},
        {"sound core refused", {{"PS3_SCHED_CPUS_SPU", "slow"}}, SCHED_ROLE_SPU, "spu", {0, -1, 0, 0, -1},
         "[sched] sound core 'spu': priority +2, ideal processor LP 6 (FAILED), CPU set slow (FAILED), EcoQoS never "
         "(FAILED)\n"},
        {"translation, no placement", {{"PS3_SCHED_PLACE", "0"}}, SCHED_ROLE_TICKER, "ticker", {}, ""},
        {"unlogged worker", {}, SCHED_ROLE_SPURS, "spurs-job", {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SchedConfig cfg = config(c.vars);
        SchedThreadPolicy p = sched_policy_decide(cfg, test_plan(), false, c.role, 1001);
        std::string out;
        // An expected "" means that nothing is written: an unlogged worker and a translation
        // thread with placement off are both silent.
        sched_thread_report(cfg, p, c.applied, c.thread, 1001, &out);
        EXPECT_EQ(out, c.line);
    }
}

TEST(SchedPolicy, PlacementLines) {
    SchedPlan plain = test_plan();
    plain.spurs_workers = 7;
    plain.vertex_workers = 1;
    plain.idle_spin_us = 300;
    // The two-core layout: the game thread and the game's other threads share LP 2-3 (0xC), and
    // everything else is on LP 0-1 (0x3). The slot 3 mask equals the slot 0 mask, which the text
    // reports as "on the game thread's core".
    SchedPlan own = plain;
    own.two_core_own = true;
    own.mask[0] = 0xC;
    own.mask[3] = 0xC;
    own.worker_mask = 0x3;
    own.ideal[0] = 2;
    own.ideal[1] = 0;
    own.ideal[2] = 1;
    // Slots 1 and 2 keep 0xF0, yet the text says "any processor" for all three leading threads:
    // their shared wording follows the game thread's mask.
    SchedPlan anywhere = plain;
    anywhere.mask[0] = anywhere.mask[3] = anywhere.mask[5] = 0;
    // Priorities are put into words: 99 (from "X") reads "as created", 15 reads "time-critical",
    // and others get a sign. The pair after "workers" is the SPURS and the vertex priority. With
    // placement off, one line gives the worker numbers and nothing more.
    struct {
        const char* name;
        std::map<std::string, std::string> vars;
        const SchedPlan* plan;
        const char* text;
    } cases[] = {
        {"off", {{"PS3_SCHED_PLACE", "0"}}, &plain, "[sched] placement: off (PS3_SCHED_PLACE=0); SPURS 7 at a time, vertex workers 1\n"},
        {"one cache group", {{"PS3_SCHED_PRIO_SPU", "X"}}, &plain,
         "[sched] placement: game thread, translation, sound core on LP 4-7 (one cache group), ideal LP 4 / 5 / 6; "
         "game's other threads the same\n[sched] placement: workers skinning anywhere, vertex fetch on LP 4-7; SPURS 7 "
         "at a time, vertex workers 1; priorities: game +2, translation +2, sound as created, workers +1/+1\n"},
        {"anywhere", {{"PS3_SCHED_IDEAL", "0"}, {"PS3_SCHED_PRIO_MAIN", "15"}}, &anywhere,
         "[sched] placement: game thread, translation, sound core on any processor, no ideal processors; game's other "
         "threads anywhere\n[sched] placement: workers anywhere; SPURS 7 at a time, vertex workers 1; priorities: game "
         "time-critical, translation +2, sound +2, workers +1/+1\n"},
        {"two-core own", {}, &own,
         "[sched] placement: 2-core mode, the game thread on its own core (LP 2-3), ideal LP 2; translation, sound core "
         "and workers on LP 0-1, ideal LP 0 / 1; game's other threads on the game thread's core\n[sched] placement: "
         "SPURS 7 at a time, vertex workers 1 (idle spin 300); priorities: game +2, translation +2, sound +2, workers "
         "+1/+1\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        sched_placement_report(config(c.vars), *c.plan, &out);
        EXPECT_EQ(out, c.text);
    }
}

} // namespace
