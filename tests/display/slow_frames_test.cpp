// The slow-frame report on made-up presents, a fake live-draw renderer and an injected counter;
// the GPU timing statistics over a fake timestamp ring.
#include <string>

#include "display/gpu_timing.h"
#include "display/pacing_slots.h"
#include "display/slow_frames.h"
#include "fake_live_draw.h"
#include "src/core/sched/sched.h"
#include "test_support.h"
#include "ticker_fakes.h"

namespace {

// Presents are built from chosen durations on a fake clock and fed to the slow-frame sampler,
// whose counters and report text are then checked. Report holds the fakes and the record under
// test: present turns a Frame into timestamps and counter totals, and until_report repeats it
// until a period closes. A first present has to start the period before the frames that matter.
// The GPU timing tests fill a fake timestamp ring with put_list, mark fences as completed and
// poll. The fakes keep static state, so the tests set the values they depend on.
constexpr double kVblankMs = 1001.0 / 60.0;

// One present as its parts: how long the game took from the tick to its flip, the translation
// from the flip to the present, the present itself and the GPU wait in it; `interval` from the
// previous present's end.
struct Frame {
    double game, translation, gpu_wait, present, interval;
};

// Ties one record to the fakes and a matching clock. The record is owned here and deleted in the
// destructor.
struct Report {
    TickerOnFakes f;
    FakeLiveDraw ld{true};
    SlowFrameRecord* r = new SlowFrameRecord;
    double busy = 0; // the GPU's busy fraction, fed through the timestamp totals
    explicit Report(const char* hold_vsync = nullptr) {
        slowframe_configure(r, kFrequency, {nullptr, hold_vsync});
        r->vblank_period = kVblankMs * kMs;
        FakeLiveDraw::ts_frequency = 1000000; // 1 µs GPU ticks
        // The first interval is measured from the fake clock's present value, so the clock goes on
        // from where it stands.
        r->prev_end = static_cast<double>(FakeFront::now);
    }
    ~Report() {
        delete r;
        // The flip slot is global, so it is cleared to keep this test's last flip out of the next
        // one.
        pacing_slot_store(PACING_GUEST_FLIP, 0);
    }
    // Works backwards from the end of the present. For {5, 5, 12, 1, 40} and a previous end at 0
    // ms, the present ends at 40 and starts at 39, the flip is at 34 and the tick at 29. The GPU
    // wait moves none of these times. Everything is stored before slowframe_sample runs.
    void present(const Frame& x) {
        double t1 = r->prev_end + x.interval * kMs, t0 = t1 - x.present * kMs;
        double flip = t0 - x.translation * kMs;
        FakeFront::now = static_cast<int64_t>(t1);
        r->flip_tick = flip - x.game * kMs;
        pacing_slot_store(PACING_GUEST_FLIP, static_cast<int64_t>(flip));
        // The wait and the busy ticks are running totals, so they are added to and not set. Busy
        // ticks are microseconds: a fraction of 0.2 over 40 ms adds 0.2 * 40 * 1000 = 8000, which
        // is 8 ms.
        FakeLiveDraw::gpu_wait += static_cast<int64_t>(x.gpu_wait * kMs);
        FakeLiveDraw::ring.busy_ticks += static_cast<uint64_t>(busy * x.interval * 1000);
        slowframe_sample(r, t0, t1);
    }
    // Presents until a report ends the period (its counts start again); returns what was written
    // meanwhile (empty when no report came within `max` frames). One capture for the whole loop:
    // a capture a present costs a temporary file each, which under Wine took minutes.
    std::string until_report(const Frame& x, int max = 20000) {
        testing::internal::CaptureStderr();
        for (int i = 0; i < max; i++) {
            present(x);
            if (r->frames == 0) return testing::internal::GetCapturedStderr();
        }
        // The capture must be ended even when no report came, since only one capture of a stream
        // can be open at a time.
        testing::internal::GetCapturedStderr();
        return "";
    }
};

struct CauseCase {
    const char* cause;
    Frame frame;
    double busy_avg, flip_late_ms;
    // Points to the counter that this cause must raise, so a single loop can check a different
    // member for each case.
    uint32_t SlowFrameRecord::*count;
};

TEST(SlowFrames, CausesInTheirOrder) {
    // Neighbouring cases sit on both sides of a limit. A 12 ms wait is enough for GPU; a 4 ms
    // present is GPU at 0.9 busy but present at 0.8; a 3 ms present is neither. A flip 2.1 ms late
    // blames the vblank thread and 2 ms does not. The first three cases also have a flip 9 ms
    // late, which shows that they are tested before it. Game and translation at 5 ms each give the
    // game, and a translation of 6 ms gives the translation.
    for (CauseCase c : {
             CauseCase{"GPU", {5, 5, 12, 1, 40}, 0, 9, &SlowFrameRecord::gpu},
             CauseCase{"GPU", {5, 5, 1, 4, 40}, 0.9, 9, &SlowFrameRecord::gpu_by_busy},
             CauseCase{"present", {5, 5, 1, 4, 40}, 0.8, 9, &SlowFrameRecord::present},
             CauseCase{
                 "CPU, vblank thread late", {5, 5, 1, 3, 40}, 0.9, 2.1, &SlowFrameRecord::cpu_vblank_late},
             CauseCase{"CPU, game", {5, 5, 1, 3, 40}, 0.9, 2, &SlowFrameRecord::cpu_game},
             CauseCase{"CPU, render translation", {5, 6, 1, 3, 40}, 0, 0, &SlowFrameRecord::cpu_translation},
         }) {
        SCOPED_TRACE(c.cause);
        Report rep;
        rep.present({5, 5, 0, 1, 16}); // the first present starts the period
        // The averages are set by hand after the first present has started the period, and are in
        // place when the second one is classified.
        rep.r->busy_avg = c.busy_avg;
        rep.r->flip_late = c.flip_late_ms * kMs;
        rep.present(c.frame);
        EXPECT_EQ(rep.r->slow, 1u);
        EXPECT_EQ(rep.r->*c.count, 1u);
        EXPECT_STREQ(rep.r->worst_cause, c.cause);
        EXPECT_EQ(rep.r->frames, 2u);
    }
}

// The default renderer presents after the vblank that ticked the flip: the game's part runs from
// the tick before.
TEST(SlowFrames, PresentAfterItsTickMeasuresTheGameFromTheTickBefore) {
    Report rep;
    rep.present({5, 5, 0, 1, 16});
    // With the present's end as zero, it starts at -1 ms, the game's frame at -41, the flip is at
    // -11 and its tick at -7. Measured from its own tick the game's part would be -4 ms; from the
    // tick before it is 30, and the translation is the 10 ms from -11 to -1.
    double t1 = rep.r->prev_end + 40 * kMs, t0 = t1 - kMs;
    double start = t1 - 41 * kMs;  // the tick the game's frame began at
    double flip = start + 30 * kMs;
    rep.r->prev_flip_tick = start;
    rep.r->flip_tick = flip + 4 * kMs;  // the tick that took the flip, before the present
    pacing_slot_store(PACING_GUEST_FLIP, static_cast<int64_t>(flip));
    slowframe_sample(rep.r, t0, t1);
    // Index 1 is the second frame; the first present filled index 0.
    EXPECT_NEAR(rep.r->game[1], 30, 1e-3);
    EXPECT_NEAR(rep.r->translation[1], 10, 1e-3);
    EXPECT_EQ(rep.r->cpu_game, 1u);
}

TEST(SlowFrames, SlowOnlyBetweenAPeriodAndAQuarterAndOneSecond) {
    struct Case {
        double interval;
        uint32_t slow;
    };
    // The lower limit is 1.25 * 16.683 = 20.854 ms, tried 0.01 ms to either side. An interval of
    // 1000 ms or more is not counted as a slow frame, while 999 still is.
    for (Case c : {Case{1.25 * kVblankMs - 0.01, 0}, Case{1.25 * kVblankMs + 0.01, 1}, Case{999, 1},
                   Case{1000, 0}, Case{5000, 0}}) {
        SCOPED_TRACE(c.interval);
        Report rep;
        rep.present({1, 1, 0, 1, 16});
        rep.present({1, 1, 0, 1, c.interval});
        EXPECT_EQ(rep.r->slow, c.slow);
    }
}

struct DueCase {
    const char* name;
    int slow_every; // one slow frame in this many (0: none)
    double seconds; // when the first report comes
};

TEST(SlowFrames, ReportIsDue) {
    // With one slow frame in 100 there are about 18 after 30 s, just over 1 %, so the report comes
    // then. One in 120 also gives more than ten in that time but stays under 1 %, so it waits for
    // 300 s, as does a period without slow frames.
    for (DueCase c : {DueCase{"fewer than 10 slow frames", 0, 300}, DueCase{"1 % slow", 100, 30},
                      DueCase{"under 1 % slow", 120, 300}}) {
        SCOPED_TRACE(c.name);
        Report rep;
        testing::internal::CaptureStderr();
        std::string out;
        int i = 0;
        double start = 0;
        // 30000 frames of 16.683 ms are about 500 s, enough to pass the 300 s report with room to
        // spare.
        for (; i < 30000 && out.empty(); i++) {
            bool slow = c.slow_every && i % c.slow_every == 1;
            rep.present({1, 1, 0, 1, slow ? 30 : kVblankMs});
            // The period's start is noted after the first present has set it. When it changes, a
            // report was written and a new period began.
            if (i == 0) start = rep.r->start;
            if (rep.r->start != start) out = testing::internal::GetCapturedStderr();
        }
        // Reached with empty text if no report came; the capture is closed here so that the checks
        // below fail with a message.
        if (out.empty()) out = testing::internal::GetCapturedStderr();
        double elapsed = (static_cast<double>(FakeFront::now) - start) / kFrequency;
        EXPECT_EQ(count_lines_with(out, "[slow-frames] last "), 1) << out;
        EXPECT_NEAR(elapsed, c.seconds, 0.05);
    }
}

TEST(SlowFrames, OnlyTheFirst4096FramesMoveTheMedians) {
    Report rep;
    testing::internal::CaptureStderr();
    // The 4096 frames that fill the samples have a game part of 2 ms and a translation of 3. All
    // later ones have 9 and 9, and by the report at 300 s they outnumber the first by more than
    // three to one, so medians of 2.0 and 3.0 show that they were left out.
    for (int i = 0; i < SLOW_FRAME_SAMPLES; i++)
        rep.present({2, 3, 0, 1, kVblankMs});
    for (int i = 0; i < 1000; i++)
        rep.present({9, 9, 0, 1, kVblankMs});
    // These 5096 frames last about 85 s and none is slow, so no report may have come yet and the
    // count must be unbroken.
    EXPECT_EQ(rep.r->frames, SLOW_FRAME_SAMPLES + 1000u);
    std::string ignored = testing::internal::GetCapturedStderr();
    std::string out = rep.until_report({9, 9, 0, 1, kVblankMs});
    EXPECT_NE(out.find("median per frame: game 2.0 ms, translation 3.0, GPU wait 0.0, present 1.0"),
              std::string::npos)
        << out;
}

TEST(SlowFrames, ReportLine) {
    Report rep;
    rep.busy = 0.2;
    rep.present({1, 1, 0, 1, 16});
    // Cleared so that the vblank clock in the report is a fixed 0.00 Hz.
    rep.r->vblanks = 0;
    std::string out = rep.until_report({30, 2, 0, 1, 40});
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // line begins with the text.
    EXPECT_EQ(out.rfind("[slow-frames] last 30 s: ", 0), 0u) << out;
    // The line is checked in pieces because some of the figures between them are not fixed here.
    // The known ones follow from the frame: 20 % of 40 ms is 8.0 ms busy, and the slow limit of
    // 20.854 ms is printed as 20.9.
    for (const char* part :
         {" slow (over 20.9 ms): CPU ", "(game ",
          ", render translation 0, vblank thread late 0), GPU 0, present 0; 0 late for their vblank, shown "
          "when translated; median per frame: game 30.0 ms, translation 2.0, GPU wait 0.0, present 1.0; game "
          "part 30.0 ms on average: main thread running ",
          "; GPU busy 8.0 ms a frame (20 % of the time); worst 40.0 ms (CPU, game); vblank clock 0.00 Hz",
          " | CPU-bound: the game needs 30.0 ms a frame and the render translation 2.0; the graphics card is "
          "busy 20 % of the time (resource binding tier 3) -- a lower Internal resolution does not help\n"}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    }
}

struct VerdictCase {
    const char* name;
    Frame frame;
    double busy, scale;
    uint32_t refresh;
    const char* verdict;
};

TEST(SlowFrames, Verdicts) {
    // The figures in the texts come from the frames. 0.9 of 40 ms is 36.0 ms of GPU work; a
    // translation of 8 ms less a wait of 5 is 3.0; 30 s of 40 ms frames are 750 slow ones. A 14 ms
    // wait means GPU-bound at 90 % busy but GPU held at 20 %, where only 8.0 ms are work. The
    // scale picks among the three GPU-bound wordings.
    for (
        VerdictCase c : {
            VerdictCase{"GPU-bound, scaled up",
                        {5, 5, 14, 1, 40},
                        0.9,
                        1.5,
                        60,
                        " | GPU-bound: the graphics need 36.0 ms a frame -- a lower Internal resolution is "
                        "what helps\n"},
            VerdictCase{
                "GPU-bound, native",
                {5, 5, 14, 1, 40},
                0.9,
                1,
                60,
                " | GPU-bound: the graphics card needs 36.0 ms a frame at Native -- Internal resolution "
                "Lowest may help a little; the card itself is the limit (resource binding tier 3)\n"},
            VerdictCase{
                "GPU-bound, scaled down",
                {5, 5, 14, 1, 40},
                0.9,
                0.5,
                60,
                " | GPU-bound: the graphics card needs 36.0 ms a frame at Native -- the card itself is the "
                "limit (resource binding tier 3), a lower Internal resolution saves little\n"},
            VerdictCase{
                "CPU and GPU in turn",
                {10, 8, 5, 1, 40},
                0.6,
                1,
                60,
                " | CPU and GPU in turn: the game needs 10.0 ms a frame and the render translation 3.0, then "
                "the frame waits 5.0 ms for the graphics card (resource binding tier 3), busy 60 % of the "
                "time with 2 frames in flight\n"},
            VerdictCase{
                "GPU held on a 60 Hz display",
                {5, 16, 14, 1, 40},
                0.2,
                1,
                60,
                " | GPU held: the frame waits 14.0 ms for the graphics card, which works 8.0 ms of it (busy "
                "20 % of the time), resource binding tier 3 -- the graphics driver or the display holds the "
                "frames back, not the processor; a lower Internal resolution does not help\n"},
            VerdictCase{"translation hitches",
                        {1, 6, 0, 1, 40},
                        0.1,
                        1,
                        60,
                        " | translation hitches: 750 slow frames waited for the render translation (median "
                        "6.0 ms) -- "
                        "pipelines (cached for the next start) and textures made at first sight\n"},
            VerdictCase{
                "CPU-bound",
                {30, 2, 0, 1, 40},
                0.1,
                1,
                60,
                " | CPU-bound: the game needs 30.0 ms a frame and the render translation 2.0; the graphics "
                "card is busy 10 % of the time (resource binding tier 3) -- a lower Internal resolution does "
                "not help\n"},
        }) {
        SCOPED_TRACE(c.name);
        Report rep;
        rep.busy = c.busy;
        // Scale and refresh rate are static in the fake, so both are set for every case and
        // nothing carries over from the one before.
        FakeLiveDraw::scale = c.scale;
        FakeLiveDraw::refresh = c.refresh;
        rep.present({1, 1, 0, 1, 16});
        std::string out = rep.until_report(c.frame);
        // The report has an earlier " | ", so the verdict begins at the second one. The comparison
        // runs to the end of the text, newline included, so nothing may follow the verdict.
        size_t at = out.find(" | ", out.find(" | ") + 1);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at), c.verdict) << out;
    }
}

// The frame and busy fraction are those of the case where CPU and GPU take turns; only the noted
// adapter changes the verdict. It runs isolated so that the note does not reach the other tests.
TEST(SlowFrames, IntegratedGraphicsVerdict) {
    RUN_ISOLATED({}, [] {
        sched_note_integrated_gpu(true, "test adapter");
        Report rep;
        rep.busy = 0.6;
        rep.present({1, 1, 0, 1, 16});
        std::string out = rep.until_report({10, 8, 5, 1, 40});
        ISO_CHECK(out.find("(60 % of the time, integrated graphics)") != std::string::npos);
        ISO_CHECK(
            out.find(" | integrated graphics busy 60 % of the time: they share the processor's power and "
                     "memory, so a lower Internal resolution also speeds up the game's own work\n") !=
            std::string::npos);
        return true;
    });
}

struct VsyncCase {
    const char* name;
    uint32_t refresh;
    const char* hold_vsync;
    const char *first, *second;
};

// Two reports in a row from the same held frames: vsync may be switched off at the first, and the
// second must only say that it is off already. A 60 Hz display or a hold setting of "0" leaves
// vsync on, and neither report mentions it.
TEST(SlowFrames, GpuHeldOnAFastDisplaySwitchesVsyncOnce) {
    for (VsyncCase c :
         {VsyncCase{"144 Hz", 144, nullptr, "; vsync is off from now on (no tearing)\n",
                    " (vsync already off)\n"},
          VsyncCase{"60 Hz", 60, nullptr, "\n", "\n"}, VsyncCase{"RSX_HOLD_VSYNC=0", 144, "0", "\n", "\n"}}) {
        SCOPED_TRACE(c.name);
        Report rep(c.hold_vsync);
        rep.busy = 0.2;
        FakeLiveDraw::refresh = c.refresh;
        rep.present({1, 1, 0, 1, 16});
        // Standard output is captured around both reports. until_report captures standard error, a
        // different stream, so the two captures can overlap.
        testing::internal::CaptureStdout();
        std::string first = rep.until_report({5, 16, 14, 1, 40});
        std::string second = rep.until_report({5, 16, 14, 1, 40});
        std::string said = testing::internal::GetCapturedStdout();
        bool switches = c.refresh == 144 && !c.hold_vsync;
        EXPECT_EQ(count_lines_with(said, "[pacing] display 144 Hz: frames were held before the graphics card "
                                         "started them -- presenting without vsync from now on"),
                  switches ? 1 : 0)
            << said;
        EXPECT_EQ(FakeLiveDraw::interval, switches ? 0 : 1);
        const std::string help = "a lower Internal resolution does not help";
        EXPECT_NE(first.find(help + c.first), std::string::npos) << first;
        EXPECT_NE(second.find(help + c.second), std::string::npos) << second;
        // 25 fps on a 144 Hz display is its refresh rate over 6 (the first period has one frame more).
        bool divides =
            second.find(" (25.0 fps = the 144 Hz display's refresh rate / 6)") != std::string::npos;
        // The note about the refresh rate depends on the display alone, so the case with the hold
        // setting expects it too, although vsync is not switched there.
        EXPECT_EQ(divides, c.refresh == 144) << second;
    }
}

// A list in the fake ring: submitted at `q`, run on the GPU from `begin` to `end` (counter ticks,
// GPU ticks are the counter's own), completed by fence `fence`.
void put_list(uint32_t index, uint64_t fence, int64_t q, uint64_t begin, uint64_t end, uint8_t kind) {
    FakeLiveDraw::ring.slots[index] = {fence, q, kind};
    FakeLiveDraw::readback[2 * index] = begin;
    FakeLiveDraw::readback[2 * index + 1] = end;
    // The write position is moved to just after this list, so lists have to be put in order from
    // slot 0.
    FakeLiveDraw::ring.write = index + 1;
}

TEST(GpuTiming, StatisticsFromTheTimestampRing) {
    TickerOnFakes f;
    FakeLiveDraw ld(true);
    FakeLiveDraw::ts_frequency = kFrequency;
    FakeLiveDraw::calibrated = true;
    FakeLiveDraw::display_at(60, kFrequency);
    // A is submitted at 100 ms and runs from 102 to 105. B is submitted at 102, while A is still
    // running, and runs from 105.5 to 109.
    const uint64_t a_begin = 100 * kMs + 2 * kMs, a_end = a_begin + 3 * kMs;
    FakeLiveDraw::dwm_phase = static_cast<int64_t>(a_begin - 1 * kMs); // A starts 1 ms after a refresh
    FakeFront::now = 200 * kMs;
    put_list(0, 1, 100 * kMs, a_begin, a_end, 0);                         // held 2 ms
    put_list(1, 2, a_end - 3 * kMs, a_end + kMs / 2, a_end + 4 * kMs, 1); // held 0.5 ms behind A
    put_list(2, 3, a_end, a_end + 5 * kMs, a_end + 6 * kMs, 2);           // not finished yet
    // Fences 1 and 2 are done and 3 is not, so the poll must stop in front of the third list and
    // leave it in the ring.
    FakeLiveDraw::completed = 2;
    pacing_gpu_timing_poll();
    EXPECT_EQ(FakeLiveDraw::ring.read, 2u);
    EXPECT_EQ(FakeLiveDraw::ring.busy_lists, 2u);
    EXPECT_DOUBLE_EQ(pacing_gpu_busy_ms(), 3 + 3.5);
    double held = 0, median = 0;
    uint64_t lists = 0, held_1ms = 0, after_refresh = 0;
    pacing_gpu_queue_stats(&held, &lists, &held_1ms, &after_refresh, &median);
    // The held time is a sum: 2 ms for A, and 0.5 for B counted from A's end and not from its own
    // submission 3.5 ms before it began. Only A was held for 1 ms or more.
    EXPECT_DOUBLE_EQ(held, 2.5);
    EXPECT_EQ(lists, 2u);
    EXPECT_EQ(held_1ms, 1u);
    EXPECT_EQ(after_refresh, 1u);
    EXPECT_DOUBLE_EQ(median, 2.0);
    // Entry 0 holds lists of kind 1, which is B: 7 ms from 102 to 109. A has kind 0 and is not
    // counted here, and the third list, of kind 2, goes to entry 1.
    EXPECT_EQ(gpu_timing.kinds[0].count, 1u);
    EXPECT_NEAR(gpu_timing.kinds[0].total_ms, 7, 1e-9); // from its submission to its end
    // The third list, finished a display period after its submission: a refresh missed.
    FakeLiveDraw::ring.slots[2].submit_qpc = static_cast<int64_t>(a_end - 20 * kMs);
    // With the submission moved back, the third list ends 26 ms after it, longer than the 16.67 ms
    // period of the 60 Hz display set above.
    FakeLiveDraw::completed = 3;
    pacing_gpu_timing_poll();
    EXPECT_EQ(gpu_timing.kinds[1].count, 1u);
    EXPECT_EQ(gpu_timing.kinds[1].missed_refreshes, 1u);
    EXPECT_EQ(FakeLiveDraw::ring.read, 3u);
}

TEST(GpuTiming, OffWithoutTimestamps) {
    FakeLiveDraw ld(false);
    EXPECT_EQ(pacing_gpu_busy_ms(), -1);
    // The outputs start at 1, and the median at 0, so the checks fail if the call leaves them
    // untouched. Without timestamps the sums must be 0 and the median -1.
    double held = 1, median = 0;
    uint64_t lists = 1, held_1ms = 1, after_refresh = 1;
    pacing_gpu_queue_stats(&held, &lists, &held_1ms, &after_refresh, &median);
    EXPECT_EQ(held + lists + held_1ms + after_refresh, 0);
    EXPECT_EQ(median, -1);
}

TEST(GpuTiming, BusyPollSkips) {
    TickerOnFakes f;
    FakeLiveDraw ld(true);
    FakeLiveDraw::ts_frequency = kFrequency;
    put_list(0, 1, 0, 0, 10, 0);
    FakeLiveDraw::completed = 1;
    gpu_timing.lock.lock();
    pacing_gpu_timing_poll(); // another thread holds the statistics: nothing waits
    EXPECT_EQ(FakeLiveDraw::ring.read, 0u);
    gpu_timing.lock.unlock();
    // The skipped poll left the list in the ring, so the next one picks it up and nothing is lost.
    pacing_gpu_timing_poll();
    EXPECT_EQ(FakeLiveDraw::ring.read, 1u);
}

} // namespace
