// The frame end's pacing on a fake counter and timer: the flip's record, the variable-refresh wait
// with its lead learning, and the bookkeeping after Present.
#include <gtest/gtest.h>

#include <cstring>

#include "display/pacing_wait.h"
#include "live_draw/present_pacing.h"

namespace {

// Swaps the process-wide counter and timer for fakes, then drives the steps of a frame end:
// ld_flip_record picks one of the clock's records, ld_vrr_present_wait sleeps towards its
// deadline, and ld_pace_after_present files the outcome. These steps meet in the global
// pacing_clock, which the fixture resets before and after each test. For most tests paced_frame
// fills the timing that the wait or the bookkeeping then works on. Times are in counter ticks,
// 10,000 to the millisecond.
constexpr int64_t kCounterHz = 10'000'000;
constexpr int64_t kCounterMs = kCounterHz / 1000;
// Far above zero, so that a release some milliseconds before now is still a positive time; zero
// stands for no release time.
constexpr int64_t kStart = 1000 * kCounterHz;

// The counter moves only when the fake timer sleeps; a wait can be told to start a new epoch.
struct Fake {
    static inline std::atomic<int64_t> now{0};
    static inline int arms = 0;
    static inline bool new_epoch_on_arm = false;
    static int64_t read_now() { return now.load(); }
    static int64_t read_frequency() { return kCounterHz; }
    // Returns at once with the counter moved by exactly the sleep asked for: 500 us is 5,000
    // ticks. The new epoch takes pacing_clock.lock in here, so a caller that held the lock while
    // waiting would deadlock.
    static HostWakeReason timer_wait(uint64_t us, HostEvent*, uint32_t) {
        arms++;
        if (new_epoch_on_arm) {
            std::lock_guard<std::mutex> hold(pacing_clock.lock);
            pacing_clock_reset(now.load());
        }
        now += static_cast<int64_t>(us) * (kCounterHz / 1000000);
        return HOST_WAKE_TIMER;
    }
    // Moves the counter without adding to arms, so a test that expects no wait at all has to check
    // the counter as well.
    static bool fallback_wait(HostEvent*, uint32_t ms) {
        now += static_cast<int64_t>(ms) * kCounterMs;
        return false;
    }
};

struct FramePacing : ::testing::Test {
    // These initializers copy the functions in place when the fixture is constructed, before SetUp
    // replaces them, and TearDown puts them back.
    PacingCounter counter = pacing_counter;
    PacingTimerOps ops = pacing_timer_ops;
    LdPresentTiming timing{};
    void SetUp() override {
        Fake::now = kStart;
        Fake::arms = 0;
        Fake::new_epoch_on_arm = false;
        pacing_counter = {Fake::read_now, Fake::read_frequency};
        pacing_timer_ops = {Fake::timer_wait, Fake::fallback_wait};
        std::lock_guard<std::mutex> hold(pacing_clock.lock);
        pacing_clock_reset(kStart);
        pacing_clock.budget = 0;
        pacing_clock.mode = PACING_VARIABLE;
    }
    void TearDown() override {
        pacing_counter = counter;
        pacing_timer_ops = ops;
        std::lock_guard<std::mutex> hold(pacing_clock.lock);
        pacing_clock.mode = PACING_FIXED;
        // Anchored with the saved counter's time, so the clock isn't left in the fake's time line.
        pacing_clock_reset(counter.now());
    }
    // A variable-refresh frame of the clock's epoch released `release_ago` before now, ready now,
    // to be shown `ahead` from now.
    void paced_frame(int64_t release_ago, int64_t ahead) {
        PacingFrameRecord r{};
        r.epoch = pacing_clock.epoch;
        r.epoch_bumps = pacing_clock.epoch_bumps.load();
        r.mode = PACING_VARIABLE;
        r.deadline = Fake::now + ahead;
        r.flip_qpc = Fake::now - release_ago;
        ld_timing_begin(&timing, &r);
        // Ready now and released release_ago before now, so release_ago is exactly the
        // release-to-ready time the lead is learned from.
        timing.submit_ready = Fake::now;
    }
};

TEST_F(FramePacing, TheFlipTakesTheRecordOfItsSequence) {
    {
        std::lock_guard<std::mutex> hold(pacing_clock.lock);
        pacing_clock.current = {};
        // Sequence 8 is above this id and gets the current record; sequence 7 is not, and falls
        // back to the previous record, id 6.
        pacing_clock.current.flip_id = 7;
        pacing_clock.current.deadline = kStart + 5 * kCounterMs;
        pacing_clock.current.mode = PACING_VARIABLE;
        pacing_clock.current.epoch = pacing_clock.epoch;
        // Its deadline stays 0, which is why taking this record must leave flip_in_flight alone.
        pacing_clock.previous = {};
        pacing_clock.previous.flip_id = 6;
        pacing_clock.flip_in_flight = 0;
    }
    // The clock latched flip 7 before flip 8: its current record.
    PacingFrameRecord r = ld_flip_record(8, kStart);
    EXPECT_EQ(r.flip_id, 7u);
    EXPECT_EQ(r.flip_sequence, 8u);
    EXPECT_EQ(pacing_clock.flip_in_flight, 1);
    EXPECT_EQ(pacing_clock.in_flight_since, kStart);
    // Not below: the previous one, filled with the clock's epoch and mode; no target, nothing pending.
    pacing_clock.flip_in_flight = 0;
    r = ld_flip_record(7, kStart);
    EXPECT_EQ(r.flip_id, 6u);
    EXPECT_EQ(r.epoch, pacing_clock.epoch);
    EXPECT_EQ(r.mode, static_cast<uint32_t>(PACING_VARIABLE));
    EXPECT_EQ(pacing_clock.flip_in_flight, 0);
}

TEST_F(FramePacing, TheVariableRefreshWaitEndsAtTheTargetAndLearnsTheLead) {
    // Read first because the wait changes it. The frame is then made ready 2 ms, or 20,000 ticks,
    // later after its release than this lead allows for.
    int64_t lead = pacing_clock.lead;
    paced_frame(lead + 2 * kCounterMs, 5 * kCounterMs);
    int64_t target = timing.record.deadline;
    ld_vrr_present_wait(&timing, 0);
    EXPECT_GE(Fake::now.load(), target);
    EXPECT_GT(timing.target_wait, 0);
    EXPECT_EQ(timing.timer_wake_error, Fake::now.load() - target);
    // A release-to-ready time above the lead raises it at once, with the margin.
    EXPECT_EQ(pacing_clock.lead, lead + 2 * kCounterMs + pacing_clock.gap_0_2ms);
    EXPECT_EQ(pacing_clock.stats.samples, 1u);
}

TEST_F(FramePacing, LeadsAreLearnedOnlyFromFramesOfTheClock) {
    struct Case {
        const char* name;
        void (*change)(PacingFrameRecord&);
    };
    for (const Case& c : {
             Case{"a skipped vblank", [](PacingFrameRecord& r) { r.vblanks_since_flip = 1; }},
             Case{"another anchor", [](PacingFrameRecord& r) { r.epoch_bumps += 1; }},
             Case{"no release time", [](PacingFrameRecord& r) { r.flip_qpc = 0; }},
             Case{"a fixed budget", [](PacingFrameRecord&) { pacing_clock.budget = 4 * kCounterMs; }},
         }) {
        SCOPED_TRACE(c.name);
        // At 3 ms above the lead this frame would raise it if it counted, so an unchanged lead
        // shows that the case's change kept it out.
        paced_frame(pacing_clock.lead + 3 * kCounterMs, 2 * kCounterMs);
        c.change(timing.record);
        int64_t lead = pacing_clock.lead;
        ld_vrr_present_wait(&timing, 0);
        EXPECT_EQ(pacing_clock.lead, lead);
        EXPECT_EQ(pacing_clock.stats.samples, 0u);
        EXPECT_GT(timing.target_wait, 0); // the wait itself still ran
        // The budget belongs to the clock, not the record, so the next paced_frame would not undo
        // it.
        pacing_clock.budget = 0;
    }
}

TEST_F(FramePacing, NoWaitOutsideVariableRefreshOrTheEpoch) {
    struct Case {
        const char* name;
        void (*change)(PacingFrameRecord&);
    };
    for (const Case& c : {
             Case{"fixed pacing", [](PacingFrameRecord& r) { r.mode = PACING_FIXED; }},
             Case{"no target", [](PacingFrameRecord& r) { r.deadline = 0; }},
             Case{"an older epoch", [](PacingFrameRecord& r) { r.epoch -= 1; }},
         }) {
        SCOPED_TRACE(c.name);
        paced_frame(pacing_clock.lead + 3 * kCounterMs, 5 * kCounterMs);
        c.change(timing.record);
        int64_t before = Fake::now.load();
        ld_vrr_present_wait(&timing, 0);
        EXPECT_EQ(Fake::now.load(), before);
        // The count runs on over the cases, as only SetUp zeroes it.
        EXPECT_EQ(Fake::arms, 0);
        EXPECT_EQ(pacing_clock.stats.samples, 0u);
    }
}

TEST_F(FramePacing, ANewEpochEndsTheWaitEarly) {
    paced_frame(kCounterMs, 12 * kCounterMs);
    int64_t target = timing.record.deadline;
    // The epoch changes inside the first sleep, so the wait can only notice once that sleep
    // returns; a single arm shows it does not sleep again.
    Fake::new_epoch_on_arm = true;
    ld_vrr_present_wait(&timing, 0);
    EXPECT_EQ(Fake::arms, 1);
    // The fake moves the counter by the whole sleep asked for, so this also shows that the first
    // sleep was for less than the full 12 ms.
    EXPECT_LT(Fake::now.load(), target);
}

TEST_F(FramePacing, ALatePresentPushesTheDeadlineAndTheFlagClears) {
    paced_frame(kCounterMs, 2 * kCounterMs);
    pacing_clock.flip_in_flight = 1;
    // The deadline is 2 ms after kStart, so the entry is at 5 ms and the next deadline must be no
    // earlier than 5 ms plus one period.
    timing.present_entry = timing.record.deadline + 3 * kCounterMs; // past the target by more than the margin
    timing.present_return = timing.present_entry + kCounterMs;
    ld_pace_after_present(&timing, 0, false);
    EXPECT_STREQ(timing.status, "ok");
    EXPECT_GE(pacing_clock.next_deadline, timing.present_entry + pacing_clock.period);
    EXPECT_EQ(pacing_clock.flip_in_flight, 0);
}

TEST_F(FramePacing, AFailedOrOccludedPresentStartsANewEpoch) {
    struct Case {
        uint32_t result;
        bool occluded;
        const char* status;
    };
    for (const Case& c : {Case{1, false, "device_error"}, Case{0, true, "occluded"}}) {
        SCOPED_TRACE(c.status);
        // Made inside the loop because the failed present starts a new epoch: the occluded case
        // needs a record of that one, or it would count as a frame of an epoch gone by.
        paced_frame(kCounterMs, 2 * kCounterMs);
        int64_t epoch = pacing_clock.epoch;
        timing.present_entry = timing.present_return = Fake::now;
        ld_pace_after_present(&timing, c.result, c.occluded);
        EXPECT_STREQ(timing.status, c.status);
        EXPECT_GT(pacing_clock.epoch, epoch);
        EXPECT_EQ(timing.previous_ok_entry, 0);
    }
    // A frame of an epoch gone by the time it is shown.
    paced_frame(kCounterMs, 2 * kCounterMs);
    {
        std::lock_guard<std::mutex> hold(pacing_clock.lock);
        pacing_clock_reset(Fake::now);
    }
    ld_pace_after_present(&timing, 0, false);
    EXPECT_STREQ(timing.status, "resize");
}

TEST_F(FramePacing, IntervalsCountBetweenConsecutiveOkPresents) {
    LdPresentTiming& t = timing;
    struct Step {
        uint64_t sequence;
        uint32_t result;
        bool valid;
    };
    uint32_t i = 0;
    // An interval needs an ok present with the sequence just before: 10 has none, 11 follows 10,
    // 13 comes after a gap, 14 fails, 15 follows that failure, and 16 follows 15.
    for (const Step& s : {Step{10, 0, false}, Step{11, 0, true}, Step{13, 0, false}, Step{14, 1, false},
                          Step{15, 0, false}, Step{16, 0, true}}) {
        SCOPED_TRACE(i++);
        PacingFrameRecord r{};
        // Read anew at each step, since the failure at 14 starts a new epoch and a record of the
        // old one would not end as ok at 15.
        r.epoch = pacing_clock.epoch;
        r.flip_sequence = s.sequence;
        ld_timing_begin(&t, &r);
        Fake::now += 16 * kCounterMs;
        t.present_entry = Fake::now;
        t.present_return = Fake::now + kCounterMs;
        ld_pace_after_present(&t, s.result, false);
        EXPECT_EQ(t.interval_valid != 0, s.valid);
    }
}

} // namespace
