/*
 * Checks the power-saving decision and the texts about power, processor load and clock speed
 * without asking the real machine. Tests that need machine facts load a FakeFacts record into
 * g_facts and hand over kFake, whose function pointers answer from that record, so g_facts must be
 * set before the call. The name, load and clock-line tests pass their input straight in as
 * arguments. Expected texts are compared whole, so a change of wording in the code under test must
 * be made here too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/core/sched/sched_power.h"

namespace {

// A fake machine's power facts: each reader answers from this record, or fails.
struct FakeFacts {
    bool status_ok = true;
    // In order: on AC (1), on battery (0) or unknown (-1); whether a battery is present; its
    // charge in percent, -1 if not known; battery saver on. The default is a desktop on AC power,
    // so a case names just what differs.
    HostPowerStatus status{1, HOST_BATTERY_NONE, -1, false};
    bool saver_plan = false;
    // Null makes the reader report failure; an empty string would count as a successful read of
    // empty text.
    const char* plan = nullptr;
    const char* cpu = nullptr;
    // A maximum of 0 makes fake_clock fail; a limit of 0 beside a real maximum is a successful
    // read.
    uint32_t max_mhz = 0, limit_mhz = 0;
};
// The readers take no context argument, so they reach the current case through this global.
FakeFacts g_facts;

// The record is copied out even when the read is reported as failed, so the caller must go by the
// return value. The "nothing" text case relies on this: its leftover status says AC power, yet the
// text must be empty.
bool fake_status(HostPowerStatus* s) {
    *s = g_facts.status;
    return g_facts.status_ok;
}
bool fake_saver() { return g_facts.saver_plan; }
bool copy_text(const char* text, char* out, size_t cap) {
    if (!text) return false;
    // Text too long for cap is cut and still zero-terminated, and the read counts as a success.
    std::snprintf(out, cap, "%s", text);
    return true;
}
bool fake_plan(char* out, size_t cap) { return copy_text(g_facts.plan, out, cap); }
bool fake_cpu(char* out, size_t cap) { return copy_text(g_facts.cpu, out, cap); }
bool fake_clock(uint32_t* max, uint32_t* limit) {
    *max = g_facts.max_mhz;
    *limit = g_facts.limit_mhz;
    return g_facts.max_mhz != 0;
}
// The initializers are positional and must follow the member order of SchedMachineFacts.
const SchedMachineFacts kFake = {fake_status, fake_saver, fake_plan, fake_cpu, fake_clock};

TEST(SchedPower, MobileProcessorNames) {
    // The rows near the end fix where a model number may stand: "1165G7" counts after leading
    // blanks, but not inside "x1165G7".
    struct {
        const char* name;
        bool mobile;
    } cases[] = {
        {"11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz", true},
        {"AMD Ryzen 7 7840HS w/ Radeon 780M Graphics", true},
        {"Intel(R) Core(TM) Ultra 7 155H", true},
        {"12th Gen Intel(R) Core(TM) i5-1260P", true},
        {"Intel(R) N100", true},
        {"AMD Ryzen Z1 Extreme", true},
        {"AMD Ryzen AI 9 HX 370 w/ Radeon 890M", true},
        {"13th Gen Intel(R) Core(TM) i9-13900K", false},
        {"AMD Ryzen 9 7950X 16-Core Processor", false},
        {"Intel(R) Core(TM) i7-4770HQ CPU", true},
        {"N1000000", false},
        {"123456U", false},
        {"", false},
        {"((((----))))", false},
        {"    1165G7", true},
        {"x1165G7", false},
        {"NNNN N12", false},
    };
    for (auto& c : cases) EXPECT_EQ(sched_mobile_cpu_name(c.name), c.mobile) << c.name;
    // One token of 200 digits must be turned down without trouble, and a 40-letter token in front
    // must not keep the scan from reaching the model number behind it.
    std::string long_token(200, '7');
    EXPECT_FALSE(sched_mobile_cpu_name(long_token.c_str()));
    EXPECT_TRUE(sched_mobile_cpu_name((std::string(40, 'a') + " 1165G7").c_str()));
}

TEST(SchedPower, Decision) {
    // The rows fix the precedence. An explicit setting beats the facts: "0" wins although the
    // machine is on battery with its saver on. Null, "" and "auto" leave the choice to the facts,
    // and there an active power saver plan is given as the reason ahead of a mobile processor
    // name.
    struct {
        const char* name;
        const char* laptop;
        FakeFacts facts;
        bool saving;
        SchedPowerSource source;
        const char* reason;
    } cases[] = {
        {"forced on by yes", "yes", {}, true, SCHED_POWER_FORCED_ON, "PS3_LAPTOP=1 (the launcher setting)"},
        {"forced off", "0", {.status{0, HOST_BATTERY_PRESENT, 50, true}}, false, SCHED_POWER_FORCED_OFF, "PS3_LAPTOP=0"},
        {"auto: a desktop", "auto", {.cpu = "AMD Ryzen 9 7950X"}, false, SCHED_POWER_AUTO, ""},
        {"a battery", nullptr, {.status{1, HOST_BATTERY_PRESENT, 80, false}}, true, SCHED_POWER_AUTO,
         "this PC has a battery: laptop or handheld"},
        {"on battery now", "", {.status{0, HOST_BATTERY_PRESENT, 80, false}}, true, SCHED_POWER_AUTO,
         "this PC has a battery: laptop or handheld, running on it now"},
        {"battery saver", nullptr, {.status{1, HOST_BATTERY_NONE, -1, true}}, true, SCHED_POWER_AUTO,
         "battery saver is on"},
        {"power saver plan before the name", nullptr, {.saver_plan = true, .cpu = "Intel(R) N100"}, true,
         SCHED_POWER_AUTO, "the \"Power saver\" power plan is active"},
        {"unknown battery", nullptr, {.status{1, HOST_BATTERY_UNKNOWN, -1, false}, .cpu = "Intel i7-1165G7"}, true,
         SCHED_POWER_AUTO, "a mobile processor: Intel i7-1165G7"},
        {"no status, mobile name", nullptr, {.status_ok = false, .cpu = "  Intel(R) N100"}, true, SCHED_POWER_AUTO,
         "a mobile processor: Intel(R) N100"},
        {"no name", nullptr, {}, false, SCHED_POWER_AUTO, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole record is replaced, so no fact carries over from the previous case.
        g_facts = c.facts;
        SchedPowerDecision d;
        sched_power_decide(c.laptop, kFake, &d);
        EXPECT_EQ(d.saving, c.saving);
        EXPECT_EQ(d.source, c.source);
        EXPECT_STREQ(d.reason, c.reason);
    }
}

TEST(SchedPower, Text) {
    // A limit of 0 is shown as the maximum, "3000 of 3000", and is not held back, while 2000 of
    // 4000 is. In the "cut" row, "on AC power" has 11 characters and fills a cap of 12 with its
    // terminator, leaving no room for the plan.
    struct {
        const char* name;
        FakeFacts facts;
        uint32_t cap;
        const char* text;
        int held_back;
    } cases[] = {
        {"desktop", {.plan = "Balanced", .max_mhz = 4500, .limit_mhz = 4500}, 256,
         "on AC power (no battery: a desktop PC), power plan \"Balanced\", processor clock limit 4500 of 4500 MHz", 0},
        {"laptop held back", {.status{0, HOST_BATTERY_PRESENT, 42, true}, .max_mhz = 4000, .limit_mhz = 2000}, 256,
         "on battery (battery 42 %, battery saver on), processor clock limit 2000 of 4000 MHz (held back: heat or the "
         "power plan)",
         1},
        {"unknown", {.status{-1, HOST_BATTERY_UNKNOWN, -1, false}, .max_mhz = 3000}, 256,
         "power source unknown, processor clock limit 3000 of 3000 MHz", 0},
        {"battery without a percentage", {.status{1, HOST_BATTERY_PRESENT, -1, false}}, 256, "on AC power", 0},
        {"cut", {.plan = "Balanced"}, 12, "on AC power", 0},
        {"nothing", {.status_ok = false}, 256, "", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_facts = c.facts;
        char out[256];
        // Starting from -1 shows that the flag is written as 0 even when there is no text to
        // report.
        int32_t held = -1;
        EXPECT_EQ(sched_power_text_from(kFake, out, c.cap, &held), c.text[0] != 0);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(held, c.held_back);
    }
    EXPECT_FALSE(sched_power_text_from(kFake, nullptr, 10, nullptr));
}

// Two requests 500 ms apart print nothing and move the window; one more than a second later prints.
TEST(SchedPower, LoadWindow) {
    // Sample times are in units of 100 ns, so 10000 make a millisecond.
    constexpr uint64_t kMs = 10000;
    SchedLoadSample prev{};
    char out[200];
    // Each sample holds the machine's busy time, the game's busy time and the clock. The third
    // step spans 1001 ms with 4000 ms busy, 1000 of them the game's: (4000 - 1000) / 1001 gives
    // 3.0 and 1000 / 1001 gives 1.0. In the last step the game's 7700 ms exceed the total of 2000,
    // so the others are held at 0.0.
    struct {
        SchedLoadSample now;
        bool prints;
        const char* text;
    } steps[] = {
        {{1000 * kMs, 100 * kMs, 1 * kMs}, false, nullptr},
        {{2000 * kMs, 200 * kMs, 501 * kMs}, false, nullptr},
        {{6000 * kMs, 1200 * kMs, 1502 * kMs}, true,
         "other programs 3.0 of 16 logical processors busy, the game 1.0 (of 8 it may use)"},
        {{5000 * kMs, 1300 * kMs, 2600 * kMs}, false, nullptr},  // the busy time went backwards
        {{7000 * kMs, 9000 * kMs, 3700 * kMs}, true,
         "other programs 0.0 of 16 logical processors busy, the game 7.0 (of 8 it may use)"},
    };
    for (auto& s : steps) {
        EXPECT_EQ(sched_load_step(&prev, s.now, 16, 8, out, sizeof out), s.prints);
        if (s.prints) {
            EXPECT_STREQ(out, s.text);
        }
        // The window moves even when nothing is printed, so the next step is measured from this
        // sample, including the one whose busy time fell.
        EXPECT_EQ(prev.now, s.now.now);
    }
}

TEST(SchedPower, ClockLine) {
    char out[128];
    // 120 % of 3000 MHz is 3600 MHz, printed as 3.60 GHz; a base clock of 0 gives no line.
    EXPECT_TRUE(sched_clock_line(120, 3000, out, sizeof out));
    EXPECT_STREQ(out, "processors at 3.60 GHz on average (120 % of their 3.00)");
    EXPECT_FALSE(sched_clock_line(100, 0, out, sizeof out));
}

} // namespace
