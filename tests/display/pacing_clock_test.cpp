// The pacing clock on an injected counter, the pacing mode and the guest frame log.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "display/guest_csv.h"
#include "display/pacing.h"
#include "display/pacing_clock.h"
#include "display/pacing_slots.h"
#include "rsx/gcm_state.h"
#include "test_support.h"

namespace {

struct FakeCounter {
    static inline std::atomic<int64_t> now{0};
    static inline int64_t frequency = 10000000;
    static int64_t read_now() { return now.load(); }
    static int64_t read_frequency() { return frequency; }
};

// Puts the clock on the fake counter at `frequency`, in `mode`, freshly reset at `now`.
struct ClockOnFake {
    PacingCounter saved = pacing_counter;
    ClockOnFake(int64_t frequency, uint32_t mode, int64_t now = 1000) {
        FakeCounter::frequency = frequency;
        FakeCounter::now = now;
        pacing_counter = {FakeCounter::read_now, FakeCounter::read_frequency};
        std::lock_guard<std::mutex> held(pacing_clock.lock);
        pacing_clock_reset(now);
        pacing_clock.mode = mode;
    }
    ~ClockOnFake() { pacing_counter = saved; }
};

struct PeriodCase {
    int64_t frequency;
    int64_t period;
    uint32_t remainder;
};

TEST(PacingClock, PeriodHoldsTheRateWithoutDrift) {
    for (PeriodCase c : {PeriodCase{10000000, 166833, 20000}, PeriodCase{1000000000, 16683333, 20000}}) {
        SCOPED_TRACE(c.frequency);
        ClockOnFake fake(c.frequency, PACING_VARIABLE);
        EXPECT_EQ(pacing_clock.period, c.period);
        EXPECT_EQ(pacing_clock.period_remainder, c.remainder);
        EXPECT_EQ(pacing_clock.lead, c.frequency / 250);  // 4 ms
        EXPECT_EQ(pacing_clock.next_deadline - pacing_clock.lead, 1000);  // the tick time is now
        EXPECT_EQ(pacing_clock.sequence, 1);
        // Every third vblank is one tick longer; 3000 vblanks span exactly 3000 × 1001/60000 s.
        int64_t start = pacing_clock.next_deadline;
        int64_t steps[3];
        for (int64_t& step : steps) {
            int64_t before = pacing_clock.next_deadline;
            pacing_clock_on_flip(before);
            step = pacing_clock.next_deadline - before;
        }
        EXPECT_EQ(steps[0], c.period);
        EXPECT_EQ(steps[1], c.period);
        EXPECT_EQ(steps[2], c.period + 1);
        for (int i = 3; i < 3000; i++) pacing_clock_advance();
        EXPECT_EQ((pacing_clock.next_deadline - start) * 60000, 3000 * 1001 * c.frequency);
    }
}

TEST(PacingClock, BudgetTextsOutsideTheRangeAreOff) {
    struct Case {
        const char* text;
        double ms;
    };
    for (Case c : {Case{"0.3", 0.3}, Case{"5", 5}, Case{"16.6", 16.6}, Case{"16.68", 0}, Case{"20", 0},
                   Case{"0", 0}, Case{"-1", 0}, Case{"abc", 0}, Case{"3ms", 0}, Case{"", 0}, Case{"nan", 0},
                   Case{"1e999", 0}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pacing_budget_ms(c.text), c.ms);
    }
    EXPECT_EQ(pacing_budget_ms(nullptr), 0);
}

TEST(PacingClock, BudgetSetsTheLead) {
    struct Case {
        const char* budget;
        int64_t lead;  // at 10 MHz
    };
    // Below 0.5 ms the lead is 0.5 ms; out of range it is the default 4 ms; above the period less
    // 0.2 ms it is cut to that.
    for (Case c : {Case{"0.3", 5000}, Case{"20", 40000}, Case{"2", 20000}, Case{"16.6", 166833 - 2000}}) {
        SCOPED_TRACE(c.budget);
        RUN_ISOLATED(({{"PS3_VRR_BUDGET_MS", c.budget}}), [lead = c.lead] {
            ClockOnFake fake(10000000, PACING_VARIABLE);
            ISO_CHECK(pacing_clock.lead == lead);
            ISO_CHECK(pacing_clock.budget == lead || lead == 40000);
            return true;
        });
    }
}

TEST(PacingClock, FlipInFlightPollsThenReanchors) {
    ClockOnFake fake(10000000, PACING_VARIABLE, 0);
    int64_t tick = pacing_clock.next_deadline - pacing_clock.lead;
    EXPECT_EQ(pacing_clock_next_vblank(tick - 5), tick);  // not yet due
    pacing_clock.flip_in_flight = 1;
    pacing_clock.in_flight_since = tick;
    EXPECT_EQ(pacing_clock_next_vblank(tick + 10), tick + 10 + 10000);  // look again in 1 ms
    int64_t epoch = pacing_clock.epoch;
    int64_t late = tick + 2 * (pacing_clock.period + 1) + 1;
    EXPECT_EQ(pacing_clock_next_vblank(late), late);  // re-anchored: ticks now
    EXPECT_EQ(pacing_clock.epoch, epoch + 1);
    EXPECT_EQ(pacing_clock.flip_in_flight, 0);
}

TEST(PacingClock, FlipRecordsAndFlipDone) {
    ClockOnFake fake(10000000, PACING_FIXED);
    gcm_state.lat_walk_seq.set(41);
    pacing_clock_advance();
    pacing_clock_advance();
    pacing_clock_on_flip(5000);
    EXPECT_EQ(pacing_clock.current.flip_id, 41u);
    EXPECT_EQ(pacing_clock.current.vblanks_since_flip, 2u);
    EXPECT_EQ(pacing_clock.current.sequence, 2);
    EXPECT_EQ(pacing_clock.current.flip_qpc, 5000);
    gcm_state.lat_walk_seq.set(42);
    pacing_clock_on_flip(6000);
    EXPECT_EQ(pacing_clock.previous.flip_id, 41u);
    EXPECT_EQ(pacing_clock.current.vblanks_since_flip, 0u);
    // Another id changes nothing; the current one takes the handler's time and the epoch bumps.
    PacingFrameRecord before = pacing_clock.current;
    pacing_clock_new_epoch();
    pacing_clock_flip_done(7000, 41);
    EXPECT_EQ(std::memcmp(&before, &pacing_clock.current, sizeof before), 0);
    pacing_clock_flip_done(7000, 42);
    EXPECT_EQ(pacing_clock.current.flip_qpc, 7000);
    EXPECT_EQ(pacing_clock.current.epoch_bumps, before.epoch_bumps + 1);
    // Outside variable refresh the deadline stays where the reset put it.
    EXPECT_EQ(pacing_clock.next_deadline - pacing_clock.lead, 1000);
}

TEST(PacingMode, RequestsStallsAndFrameLog) {
    struct Case {
        const char* pacing;
        const char* framelog;
        int32_t mode;
        bool resets;  // the first pass anchors the clock
    };
    for (Case c : {Case{nullptr, nullptr, 0, false}, Case{"1", nullptr, 1, true}, Case{"2", nullptr, 0, true},
                   Case{"x", nullptr, 0, false}, Case{nullptr, "frames", 0, true}}) {
        SCOPED_TRACE(c.pacing ? c.pacing : "-");
        RUN_ISOLATED(({{"PS3_VRR_PACING", c.pacing}, {"PS3_FRAMELOG", c.framelog}}), [c] {
            ClockOnFake fake(10000000, PACING_FIXED, 5000000);
            int64_t epoch = pacing_clock.epoch;
            ISO_CHECK(ld_pacing_mode() == c.mode);
            ISO_CHECK((pacing_clock.epoch != epoch) == c.resets);
            if (!c.resets) return true;
            // Within 0.25 s the clock keeps its anchor; a longer stall re-anchors it.
            epoch = pacing_clock.epoch;
            FakeCounter::now += 2500000;
            ld_pacing_mode();
            ISO_CHECK(pacing_clock.epoch == epoch);
            FakeCounter::now += 2500001;
            ld_pacing_mode();
            ISO_CHECK(pacing_clock.epoch == epoch + 1);
            ISO_CHECK(pacing_clock.next_deadline - pacing_clock.lead == FakeCounter::now);
            return true;
        });
    }
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string temp_folder() {
    // The same in the isolated child, which runs the case again from its start.
    std::string dir = testing::TempDir() + "qvra_csv_" + testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(GuestCsv, HeaderAndOneLinePerFlip) {
    std::string base = temp_folder() + "/run";
    std::remove((base + ".guest.csv").c_str());
    RUN_ISOLATED(({{"PS3_FRAMELOG", base.c_str()}}), [] {
        for (int i = 0; i < 3; i++) {
            pacing_slot_add(PACING_PUT_ADVANCES, 2);
            pacing_slot_store(PACING_PUT_FIRST, 77);
            pacing_guest_flip_log();
            ISO_CHECK(pacing_slot_read(PACING_PUT_ADVANCES) == 0);
            ISO_CHECK(pacing_slot_read(PACING_PUT_FIRST) == 0);
            ISO_CHECK(pacing_slot_read(PACING_GUEST_FLIP) != 0);
        }
        ISO_CHECK(pacing_slot_read(PACING_GUEST_CSV) != 0);
        pacing_guest_csv_close();
        pacing_guest_flip_log();  // after the close: nothing more is written
        return true;
    });
    std::string text = read_text(base + ".guest.csv");
    EXPECT_EQ(text.rfind("flip_qpc,resetflip_qpc,usercmd_qpc,flipdone_qpc,put_adv,put_first_qpc,put_last_qpc\n", 0), 0u);
    EXPECT_EQ(count_lines_with(text, "\n"), 4);
    EXPECT_EQ(count_lines_with(text, ",2,77,"), 3);
}

TEST(GuestCsv, LongAndUnopenableNames) {
    std::string dir = temp_folder();
    std::string missing = dir + "/no/such/folder/log";
    RUN_ISOLATED(({{"PS3_FRAMELOG", missing.c_str()}}), [] {
        pacing_guest_flip_log();
        pacing_guest_flip_log();
        ISO_CHECK(pacing_slot_read(PACING_GUEST_CSV) == 0);
        return true;
    });
    // The name is cut at 1024 bytes: what follows is not part of it.
    std::string name = dir + "/";
    while (name.size() + 2 < PACING_FRAMELOG_NAME_MAX) name += "./";
    name.append(PACING_FRAMELOG_NAME_MAX - name.size(), 'f');
    std::string value = name + "IGNORED";
    std::string expected = dir + "/" + (name.substr(name.find_last_of('/') + 1)) + ".guest.csv";
    if (!std::ofstream(name + ".guest.csv")) GTEST_SKIP() << "the host opens no path of 1024 bytes";
    std::remove(expected.c_str());
    RUN_ISOLATED(({{"PS3_FRAMELOG", value.c_str()}}), [] {
        pacing_guest_flip_log();
        ISO_CHECK(pacing_slot_read(PACING_GUEST_CSV) != 0);
        std::exit(0);  // an ordinary exit flushes and closes the log
        return true;
    });
    EXPECT_EQ(count_lines_with(read_text(expected), "\n"), 2);
}

} // namespace
