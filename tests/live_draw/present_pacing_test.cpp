/*
 * Checks the timing decisions around presenting a frame: the vsync interval for a display, the
 * frame limiter's sleep, the latency wait, the learned lead before a deadline, late presents and
 * the CSV of present times. Time is passed in as counter ticks or milliseconds, so most tests step
 * a made-up clock and never sleep. State that lasts between calls sits in small structs the tests
 * own, such as LdDisplayCheck and LdFrameLimiter. The present records and the diagnostics flag are
 * global, and Cwd resets them after each CSV test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/process.h"
#include "live_draw/present_pacing.h"
#include "live_draw/present_times.h"

namespace {

constexpr int64_t kHz = 10'000'000; // a 100-ns counter
// 59.94 Hz in ticks: 10,000,000 x 1001 / 60000 = 166,833, about 16.68 ms.
constexpr int64_t kPeriod = kHz * 1001 / 60000;
// 2,000 ticks (0.2 ms) and 5,000 ticks.
constexpr int64_t kMargin = kHz / 5000, kHalfMs = kHz / 2000;

// The rate fake_refresh reports. It is shared by the tests, so each one that depends on it sets it
// first.
uint32_t g_refresh = 0;
// Counts the queries, which shows whether a call asked for the display rate at all or skipped the
// check.
uint32_t g_refresh_reads = 0;
uint32_t fake_refresh(uintptr_t) {
    g_refresh_reads++;
    return g_refresh;
}

// Everything not set here stays zero, so no test rate, chosen interval or vsync hold interferes
// and the monitor's rate decides.
LdVsyncInputs window_on(uintptr_t monitor, uint64_t now_ms) {
    LdVsyncInputs in{};
    in.has_window = true;
    in.configured = 1;
    in.monitor = monitor;
    in.now_ms = now_ms;
    in.refresh_hz = fake_refresh;
    return in;
}

struct VsyncCase {
    uint32_t hz;
    bool keep_slow, held;
    // The expected return value: whether an interval was written. The interval below is what the
    // caller's variable must hold afterwards.
    bool changed;
    uint32_t interval;
};

TEST(PresentPacing, VsyncByDisplayRate) {
    const VsyncCase cases[] = {
        {50, false, false, true, 0}, // slower than the game: no vsync
        {30, false, false, true, 0}, {2, false, false, true, 0},   {58, false, false, true, 0},
        {59, false, false, true, 1}, // about 60 Hz and faster keep the configured interval
        {60, false, false, true, 1}, {144, false, false, true, 1}, {1, false, false, true, 1},
        {50, true, false, true, 1},  // RSX_SLOW_DISPLAY_VSYNC keeps vsync
        {60, false, true, true, 0},  // the vsync hold is in force
        {0, false, false, false, 7}, // a rate that cannot be read keeps what was there
    };
    for (const VsyncCase& k : cases) {
        // A fresh check for each case, as one that remembers the monitor and time of an earlier
        // case would skip the read.
        LdDisplayCheck check{};
        g_refresh = k.hz;
        LdVsyncInputs in = window_on(1, 1000);
        in.keep_slow_vsync = k.keep_slow;
        in.vsync_held = k.held;
        // 7 is neither 0 nor the configured 1, so an interval left untouched can be told from one
        // that was chosen.
        uint32_t interval = 7;
        EXPECT_EQ(ld_choose_vsync(&check, in, &interval), k.changed) << k.hz;
        EXPECT_EQ(interval, k.interval) << k.hz;
    }
}

TEST(PresentPacing, VsyncChoiceSkips) {
    g_refresh = 50;
    LdVsyncInputs base = window_on(1, 0);
    LdVsyncInputs none = base, chosen = base, zero = base;
    none.has_window = false;
    chosen.interval_chosen = true;
    zero.configured = 0;
    // The 50 Hz display would turn vsync off, so an interval still at 1 shows that the choice was
    // skipped: for lack of a window, because an interval was already chosen, or because the
    // configured one is 0.
    for (const LdVsyncInputs& in : {none, chosen, zero}) {
        LdDisplayCheck check{};
        uint32_t interval = 1;
        EXPECT_FALSE(ld_choose_vsync(&check, in, &interval));
        EXPECT_EQ(interval, 1u);
    }
    // The test display rate takes the monitor's place, truncated.
    LdDisplayCheck check{};
    LdVsyncInputs test = base;
    // 30.9 is stored as 30 and counts as slow. The monitor's 144 Hz would have kept the interval
    // at 1, so the 0 can only come from the test rate.
    test.test_hz = 30.9;
    g_refresh = 144;
    uint32_t interval = 1;
    EXPECT_TRUE(ld_choose_vsync(&check, test, &interval));
    EXPECT_EQ(interval, 0u);
    EXPECT_EQ(check.last_hz, 30u);
}

TEST(PresentPacing, DisplayRecheckedOnAnotherMonitorOrAfterFiveSeconds) {
    LdDisplayCheck check{};
    uint32_t interval = 1;
    g_refresh = 60;
    g_refresh_reads = 0;
    EXPECT_TRUE(ld_choose_vsync(&check, window_on(1, 1000), &interval));
    g_refresh = 50;
    // One millisecond before the recheck is due, the new rate is not even read, as the query count
    // confirms.
    EXPECT_FALSE(ld_choose_vsync(&check, window_on(1, 1000 + LD_DISPLAY_CHECK_MS - 1), &interval));
    EXPECT_EQ(g_refresh_reads, 1u);
    EXPECT_EQ(interval, 1u);
    // Another monitor: checked at once.
    EXPECT_TRUE(ld_choose_vsync(&check, window_on(2, 1001), &interval));
    EXPECT_EQ(interval, 0u);
    // Back on a 60 Hz monitor: only after five seconds on the same one.
    g_refresh = 60;
    EXPECT_FALSE(ld_choose_vsync(&check, window_on(2, 1002), &interval));
    // The wait counts from the check at 1001 that found this monitor, not from the call at 1002
    // that was skipped.
    EXPECT_TRUE(ld_choose_vsync(&check, window_on(2, 1001 + LD_DISPLAY_CHECK_MS), &interval));
    EXPECT_EQ(interval, 1u);
    // The same rate again changes nothing.
    EXPECT_FALSE(ld_choose_vsync(&check, window_on(2, 1001 + 2 * LD_DISPLAY_CHECK_MS), &interval));
}

TEST(PresentPacing, ThirtyHertzPresentsFallOnMultiplesOfThePeriod) {
    LdFrameLimiter l{};
    // An origin far from zero shows that the slots count from the first frame and not from the
    // counter's zero.
    const int64_t origin = 123'456'789, step = kHz / 30;
    // Frames of varying work: each present lands on the next multiple of 1/30 s.
    const int64_t work[] = {0, kHz / 1000, kHz / 100, kHz / 50, kHz / 40, 3 * kHz / 200};
    int64_t now = origin;
    EXPECT_EQ(ld_frame_limiter_ms(&l, now, kHz, 30.0, 1), 33u); // the first frame sets the origin
    now += 33 * kHz / 1000;
    for (int frame = 1; frame <= 30; frame++) {
        now += work[frame % 6];
        uint32_t ms = ld_frame_limiter_ms(&l, now, kHz, 30.0, 1);
        int64_t woke = now + static_cast<int64_t>(ms) * kHz / 1000;
        // The first multiple of the step after now. In frame 1 now is 330,000 + 10,000 = 340,000
        // ticks past the origin; 340,000 / 333,333 is 1, so the slot is 2 steps, or 666,666, and
        // about 32.67 ms remain.
        int64_t slot = ((now - origin) / step + 1) * step + origin;
        EXPECT_LE(std::llabs(woke - slot), kHz / 1000) << frame; // within the millisecond rounding
        // The next frame starts from the rounded wake-up time. Since slots are counted from the
        // origin, these rounding errors must not add up over the 30 frames.
        now = woke;
    }
    // Interval 2 halves the rate; no rate or interval 0: no sleep.
    LdFrameLimiter two{};
    ld_frame_limiter_ms(&two, 0, kHz, 30.0, 2);
    // 30 Hz at interval 2 is one frame in 66.67 ms. After 10 ms, 56.67 remain, and the sleep is
    // rounded to the nearest millisecond, 57.
    EXPECT_EQ(ld_frame_limiter_ms(&two, kHz / 100, kHz, 30.0, 2), 57u);
    LdFrameLimiter off{};
    EXPECT_EQ(ld_frame_limiter_ms(&off, 0, kHz, 0, 1), 0u);
    EXPECT_EQ(ld_frame_limiter_ms(&off, 0, kHz, 30.0, 0), 0u);
    // A limiter that is switched off records no origin, so turning it on later starts from a first
    // frame.
    EXPECT_FALSE(off.started);
}

// The wait is the time to the deadline less 1 ms, held between 1 and 20 ms: 10 ms ahead gives 9,
// and 0.1 ms ahead still gives 1. With no deadline ahead it is the full 20.
TEST(PresentPacing, LatencyWaitBounds) {
    const int64_t now = 5 * kHz;
    struct Case {
        int64_t deadline;
        uint32_t ms;
    } cases[] = {
        {0, 20},               // no deadline known
        {now - kHz / 100, 20}, // the deadline has passed
        {now, 20},
        {now + kHz / 10000, 1},    // 0.1 ms ahead: at least 1 ms
        {now + 2 * kHz / 1000, 1}, // 2 ms less 1 is below 2
        {now + 3 * kHz / 1000, 2},
        {now + 10 * kHz / 1000, 9},
        {now + 21 * kHz / 1000, 20},
        {now + kHz, 20}, // never above 20 ms
    };
    for (const Case& k : cases)
        EXPECT_EQ(ld_latency_wait_ms(k.deadline, now, kHz), k.ms) << k.deadline - now;
    // Without a counter frequency ticks cannot be turned into milliseconds, so the upper bound is
    // used.
    EXPECT_EQ(ld_latency_wait_ms(now + kHz, now, 0), 20u);
}

struct LeadFixture {
    int64_t lead = 4 * kHz / 1000;
    PacingLeadStats stats{};
    // The clock points at this fixture's lead and stats, so what ld_learn_lead learns stays here
    // from one call to the next.
    LdLeadClock clock() { return {&lead, &stats, kPeriod, kMargin, kHz}; }
};

TEST(PresentPacing, SlowFrameRaisesTheLeadAtOnce) {
    LeadFixture f;
    ld_learn_lead(f.clock(), 2 * kHz / 1000); // below the lead: only a sample
    EXPECT_EQ(f.lead, 4 * kHz / 1000);
    // 6 ms is more than the 4 ms lead, so the lead jumps to 6 + 0.2 = 6.2 ms without waiting for a
    // pass.
    ld_learn_lead(f.clock(), 6 * kHz / 1000);
    EXPECT_EQ(f.lead, 6 * kHz / 1000 + kMargin);
    EXPECT_EQ(f.stats.samples, 2u);
    // A sample of a period or more is not stored; the lead stays a guard below the period.
    ld_learn_lead(f.clock(), 2 * kPeriod);
    EXPECT_EQ(f.lead, kPeriod - kHz / 5000);
    EXPECT_EQ(f.stats.samples, 2u);
    // Nothing to learn from a sample that is not positive.
    ld_learn_lead(f.clock(), 0);
    ld_learn_lead(f.clock(), -5);
    EXPECT_EQ(f.stats.samples, 2u);
}

TEST(PresentPacing, LeadFallsAtMostHalfAMillisecondPerThirtyFrames) {
    LeadFixture f;
    f.lead = 10 * kHz / 1000;
    const int64_t quick = kHz / 1000; // 1 ms release-to-ready from now on
    int64_t before = f.lead;
    for (int frame = 1; frame <= 59; frame++)
        ld_learn_lead(f.clock(), quick);
    EXPECT_EQ(f.lead, before); // no pass before 60 samples
    ld_learn_lead(f.clock(), quick);
    EXPECT_EQ(f.lead, before - kHalfMs);
    // From the 60th sample on there is a pass every 30: 29 samples change nothing and the 30th
    // takes off another half millisecond.
    for (int pass = 2; pass <= 6; pass++) {
        for (int frame = 1; frame < 30; frame++)
            ld_learn_lead(f.clock(), quick);
        EXPECT_EQ(f.lead, before - (pass - 1) * kHalfMs);
        ld_learn_lead(f.clock(), quick);
        EXPECT_EQ(f.lead, before - pass * kHalfMs);
    }
    // Down to the 99th percentile plus the margin, and no lower.
    for (int frame = 0; frame < 30 * 40; frame++)
        ld_learn_lead(f.clock(), quick);
    EXPECT_EQ(f.lead, quick + kMargin);
    EXPECT_LE(f.stats.samples % PACING_LEAD_SAMPLES, PACING_LEAD_SAMPLES);
    // Tiny samples: never below half a millisecond.
    LeadFixture tiny;
    tiny.lead = kHalfMs;
    // One tick plus the margin is 2,001 ticks, below the 5,000 of half a millisecond, so the fixed
    // floor decides.
    for (int frame = 0; frame < 120; frame++)
        ld_learn_lead(tiny.clock(), 1);
    EXPECT_EQ(tiny.lead, kHalfMs);
}

TEST(PresentPacing, LatePresentPushesTheNextDeadline) {
    const int64_t target = 100 * kHz;
    int64_t deadline = target + kPeriod;
    // Entering exactly the margin after the target still counts as on time, and the deadline is
    // left alone.
    EXPECT_FALSE(ld_late_present(target - 10, target + kMargin, target, kMargin, kPeriod, 0, &deadline));
    EXPECT_EQ(deadline, target + kPeriod);
    int64_t entry = target + 3 * kHz / 1000;
    // 3 ms is beyond the 0.2 ms margin, so the next deadline is counted from the entry instead of
    // the target.
    EXPECT_TRUE(ld_late_present(target - 10, entry, target, kMargin, kPeriod, 7, &deadline));
    EXPECT_EQ(deadline, entry + kPeriod + 1);
    deadline = target + kPeriod;
    // The first time alone makes a present late once it is past the target, even with the entry
    // right on it.
    EXPECT_TRUE(ld_late_present(target + 1, target, target, kMargin, kPeriod, 0, &deadline));
    EXPECT_EQ(deadline, target + kPeriod);
    // A target of 0 means there is nothing to be late for, although both times lie past it.
    EXPECT_FALSE(ld_late_present(target + 1, entry, 0, kMargin, kPeriod, 0, &deadline));
}

// Moves the process into a temporary directory of its own for the length of a test, because the
// present CSV is written to scratch under the current directory. The process id in the name keeps
// parallel runs apart.
struct Cwd {
    // Taken before the constructor body changes the directory, so the destructor can go back.
    std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::path dir;
    Cwd() {
        dir =
            std::filesystem::temp_directory_path() / ("ld_present_csv_" + std::to_string(host_process_id()));
        std::filesystem::create_directories(dir / "scratch");
        std::filesystem::current_path(dir);
    }
    ~Cwd() {
        // The process has to leave the directory before it is removed, as Windows does not delete
        // a current directory. The destructor also runs when an ASSERT ends the test early, so the
        // flag and the records never reach the next test.
        std::filesystem::current_path(saved);
        std::filesystem::remove_all(dir);
        ld_schedule_diag = false;
        ld_present_times_clear();
    }
    size_t files() const {
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(dir / "scratch"))
            n += e.is_regular_file();
        return n;
    }
};

TEST(PresentPacing, PresentCsvOnlyWithScheduleDiagnostics) {
    for (bool diag : {false, true}) {
        Cwd cwd;
        ld_present_times_clear();
        ld_schedule_diag = diag;
        // The ten frames after the write show that it happens once, since a later write must not
        // add a second file.
        for (uint32_t frame = 1; frame <= LD_PRESENT_CSV_FRAME + 10; frame++) {
            ld_present_note(frame, frame, static_cast<int64_t>(frame) * kPeriod);
            if (frame == LD_PRESENT_CSV_FRAME - 1) {
                EXPECT_EQ(cwd.files(), 0u);
            }
        }
        ASSERT_EQ(cwd.files(), diag ? 1u : 0u);
        if (!diag) continue;
        auto it = std::filesystem::directory_iterator(cwd.dir / "scratch");
        std::ifstream in(it->path());
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "# qpc_frequency=" + std::to_string(pacing_counter.frequency()));
        std::getline(in, line);
        // Only the start of the header is compared, so more columns may follow these.
        EXPECT_EQ(line.rfind("present_id,guest_frame,qpc,process_kernel_100ns", 0), 0u);
        size_t rows = 0;
        while (std::getline(in, line))
            rows++;
        // The file holds the frames up to the one that triggered the write, and the ten noted
        // later are not in it.
        EXPECT_EQ(rows, LD_PRESENT_CSV_FRAME);
    }
}

TEST(PresentPacing, PresentCsvKeepsTheNewestRecords) {
    Cwd cwd;
    ld_present_times_clear();
    // 100 more than the store holds, so ids 1 to 100 are overwritten and the file must start at
    // 101.
    const uint64_t n = LD_PRESENT_RECORDS + 100;
    for (uint64_t id = 1; id <= n; id++)
        ld_present_note(id, 0, static_cast<int64_t>(id));
    std::string path = (cwd.dir / "scratch" / "p.csv").string();
    ASSERT_TRUE(ld_present_csv_write(path.c_str(), n, kHz));
    std::ifstream in(path);
    std::string line, first, last;
    std::getline(in, line);
    std::getline(in, line);
    EXPECT_EQ(line, "present_id,guest_frame,qpc");
    size_t rows = 0;
    while (std::getline(in, line)) {
        if (!rows) first = line;
        last = line;
        rows++;
    }
    EXPECT_EQ(rows, LD_PRESENT_RECORDS);
    EXPECT_EQ(first, "101,0,101");
    EXPECT_EQ(last, std::to_string(n) + ",0," + std::to_string(n));
    // With no presents there is nothing to write, and a missing directory is not created; both are
    // reported as false.
    EXPECT_FALSE(ld_present_csv_write(path.c_str(), 0, kHz));
    EXPECT_FALSE(ld_present_csv_write((cwd.dir / "absent" / "p.csv").string().c_str(), n, kHz));
}

} // namespace
