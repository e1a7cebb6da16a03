// The display lock on an injected compositor clock and a fake live-draw renderer, through the
// ticker's own passes and through its functions directly.
#include <cmath>
#include <string>

#include "display/display_lock.h"
#include "display/pacing_clock.h"
#include "fake_live_draw.h"
#include "test_support.h"
#include "ticker_fakes.h"

namespace {

// Checks when the ticker's vblanks follow the compositor's clock, when they return to the game's
// own 59.94 Hz, and how the lead between tick and refresh is learned. LockedTicker runs whole
// ticker passes against the fakes and uses the global display_lock; the tests of single rules call
// the lock's functions directly, some on a DisplayLock of their own. Clock values are counts of
// kFrequency per second, with kMs of them to a millisecond. The fakes keep their state in statics,
// so a fake object must be alive while a test changes them.
constexpr double kHz5994 = 60000.0 / 1001.0;

// A ticker with a window, a game that flips `flip_after_ms` after each vblank, and a lock
// configured from `settings`.
struct LockedTicker {
    TickerOnFakes f{TICKER_DEFAULT_RATE, true};
    FakeLiveDraw ld;
    double flip_after_ms = 5;
    // The settings go to the global lock, which the ticker's passes use.
    explicit LockedTicker(DisplayLockSettings settings = {}) {
        f.t.s.late_flip = false;
        display_lock_configure(&display_lock, kFrequency, settings);
    }
    // Configuring with "0" turns the global lock off, and the pacing flag is cleared as well, so
    // neither reaches the next test or the next case of a loop.
    ~LockedTicker() {
        display_lock_configure(&display_lock, kFrequency, {"0", nullptr, nullptr, nullptr});
        pacing_set_display_locked(0);
    }
    // The loop ends only because the ticker's passes move the fake clock on.
    void run_for(double seconds) {
        int64_t end = FakeFront::now + static_cast<int64_t>(seconds * kFrequency);
        int vblanks = FakeFront::vblanks;
        int64_t vblank_at = FakeFront::now;
        while (FakeFront::now < end) {
            // A changed count marks a new vblank; its time is the clock at the pass that noticed
            // it.
            if (FakeFront::vblanks != vblanks) {
                vblanks = FakeFront::vblanks;
                vblank_at = FakeFront::now;
            }
            // Plays the game: it asks for a flip once the delay has passed, and not again while an
            // earlier flip is still held.
            if (!FakeFront::held && FakeFront::now >= vblank_at + static_cast<int64_t>(flip_after_ms * kMs)) {
                FakeFront::held = FakeFront::pending = 1;
                FakeFront::requests++;
            }
            ticker_pass(&f.t);
        }
    }
};

// How far the tick plus the lead lies from the compositor's vblank, in ms.
double phase_error_ms(const LockedTicker& l) {
    // The distance is taken around the circle: with a 16.68 ms period, a remainder of 16.67 ms is
    // 0.01 ms early, not 16.67 ms late. The fake period must not be 0, and since fmod keeps the
    // sign of its first argument, the tick plus lead must not lie before the phase.
    double p = static_cast<double>(FakeLiveDraw::dwm_period);
    double r = std::fmod(l.f.t.tick + display_lock.lead - static_cast<double>(FakeLiveDraw::dwm_phase), p);
    return std::min(r, p - r) / kMs;
}

struct RateCase {
    const char* name;
    double hz;
    bool locks;
    double period; // the ticker's period once locked
};

TEST(DisplayLock, LocksOnlyNearSixtyHertz) {
    // At 60.5 Hz the display's period is 16.53 ms, below 1/60 s, so the ticker is held at 16.67 ms
    // though it locks. At 75 Hz it keeps the game's own period.
    for (RateCase c : {RateCase{"59.94 Hz", kHz5994, true, std::llround(kFrequency / kHz5994)},
                       RateCase{"60.5 Hz: the period no shorter than 1/60 s", 60.5, true, kFrequency / 60.0},
                       RateCase{"75 Hz", 75, false, kFrequency / kHz5994}}) {
        SCOPED_TRACE(c.name);
        LockedTicker l;
        FakeLiveDraw::display_at(c.hz, kFrequency);
        testing::internal::CaptureStdout();
        l.run_for(1.5);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(display_lock.active, c.locks);
        // The lock's state is mirrored in the pacing clock, and both must agree.
        EXPECT_EQ(pacing_clock.display_locked, c.locks ? 1u : 0u);
        EXPECT_EQ(count_lines_with(out, "[pacing] display lock on (display "), c.locks ? 1 : 0) << out;
        if (c.locks) {
            EXPECT_NE(out.find(": vblanks follow the display, frames are shown at the refresh after they are "
                               "translated)\n"),
                      std::string::npos);
        }
        EXPECT_NEAR(l.f.t.period, c.period, 1.0);
    }
}

TEST(DisplayLock, TicksFollowTheDisplayMinusTheLead) {
    // The fourth setting is the lead in milliseconds; giving one fixes it.
    LockedTicker l({nullptr, nullptr, nullptr, "3"});
    FakeLiveDraw::display_at(kHz5994, kFrequency);
    // A phase other than 0, so that a tick which ignored the phase would show up as an error.
    FakeLiveDraw::dwm_phase = 1234567;
    testing::internal::CaptureStdout();
    l.run_for(2);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(display_lock.active);
    EXPECT_LT(phase_error_ms(l), 0.01);
    EXPECT_EQ(display_lock.lead, 3 * kMs); // fixed: the samples do not move it
    // Samples did arrive, which gives the unchanged lead above its meaning.
    EXPECT_GT(display_lock.frames, 30u);
}

struct OffCase {
    const char* name;
    DisplayLockSettings settings;
    bool live_draw_up;
};

TEST(DisplayLock, StaysOff) {
    // Merely setting PS3_VBLANK_HZ is enough to keep the lock off, even to an empty string. In the
    // last case the settings allow it but the live-draw renderer is not up.
    for (OffCase c : {OffCase{"PS3_VBLANK_HZ set", {nullptr, "60", nullptr, nullptr}, true},
                      OffCase{"PS3_VBLANK_HZ set empty", {nullptr, "", nullptr, nullptr}, true},
                      OffCase{"PS3_DISPLAY_LOCK=0", {"0", nullptr, nullptr, nullptr}, true},
                      OffCase{"the default renderer", {}, false}}) {
        SCOPED_TRACE(c.name);
        LockedTicker l(c.settings);
        FakeLiveDraw::display_at(kHz5994, kFrequency);
        if (!c.live_draw_up) ld_view = ld_view_not_initialised;
        l.run_for(2.5);
        EXPECT_FALSE(display_lock.active);
        EXPECT_EQ(pacing_clock.display_locked, 0u);
        EXPECT_NEAR(l.f.t.period, kFrequency / kHz5994, 1.0);
    }
}

struct PresentSetupCase {
    const char* name;
    void (*change)();
};

TEST(DisplayLock, PresentSetupMustAllowIt) {
    for (PresentSetupCase c :
         {PresentSetupCase{"interval 2", [] { FakeLiveDraw::interval = 2; }},
          PresentSetupCase{"interval chosen", [] { FakeLiveDraw::chosen = 1; }},
          PresentSetupCase{"test display rate", [] { FakeLiveDraw::test_hz = 50; }},
          PresentSetupCase{"144 Hz display", [] { FakeLiveDraw::refresh = 144; }},
          PresentSetupCase{"tearing", [] { FakeLiveDraw::tearing = 1; }},
          PresentSetupCase{"exclusive fullscreen", [] { FakeLiveDraw::fullscreen = 1; }}}) {
        SCOPED_TRACE(c.name);
        FakeLiveDraw ld;
        // Asked before the change too, so that the refusal below can come only from the one
        // condition this case alters.
        EXPECT_EQ(pacing_display_lock_allowed(), 1);
        c.change();
        EXPECT_EQ(pacing_display_lock_allowed(), 0);
    }
}

struct BadCase {
    const char* name;
    void (*spoil)();
    const char* reason;
};

TEST(DisplayLock, ThreeBadSamplesUnlock) {
    // No answer, a zero period and a negative one all count as having no clock; a valid period
    // that is too far from 60 Hz has its own reason.
    for (BadCase c : {BadCase{"no compositor", [] { FakeLiveDraw::answers = false; }, "no DWM clock"},
                      BadCase{"zero period", [] { FakeLiveDraw::dwm_period = 0; }, "no DWM clock"},
                      BadCase{"negative period", [] { FakeLiveDraw::dwm_period = -166833; }, "no DWM clock"},
                      BadCase{"75 Hz", [] { FakeLiveDraw::display_at(75, kFrequency); },
                              "display period out of range"}}) {
        SCOPED_TRACE(c.name);
        LockedTicker l;
        FakeLiveDraw::display_at(kHz5994, kFrequency);
        testing::internal::CaptureStdout();
        l.run_for(1.2);
        ASSERT_TRUE(display_lock.active);
        c.spoil();
        double next = l.f.t.tick, period = 0;
        // The first two bad samples leave the lock on, and only the third in a row releases it.
        display_lock_vblank_step(next, &period, 1);
        display_lock_vblank_step(next, &period, 1);
        EXPECT_TRUE(display_lock.active);
        // On release the step returns the tick it was given and sets the period to the third
        // argument, here 1, instead of following the display.
        EXPECT_EQ(display_lock_vblank_step(next, &period, 1), next);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(display_lock.active);
        EXPECT_EQ(period, 1);
        EXPECT_NE(out.find(std::string("[pacing] display lock off (") + c.reason +
                           ", 3 samples in a row): the game's own 59.94 Hz clock\n"),
                  std::string::npos)
            << out;
    }
}

TEST(DisplayLock, ThirdUnlockWithinHalfAMinuteBlocksRelockForAMinute) {
    TickerOnFakes f;
    FakeLiveDraw ld;
    FakeLiveDraw::display_at(kHz5994, kFrequency);
    // A lock of its own, driven by hand: no ticker pass runs, so the unlock times are exactly
    // those set here.
    DisplayLock d;
    display_lock_configure(&d, kFrequency, {});
    testing::internal::CaptureStdout();
    // Moves the clock, then makes the single once-a-second check in which the lock may come on.
    auto lock_after = [&](double seconds) {
        FakeFront::now += static_cast<int64_t>(seconds * kFrequency);
        display_lock_second(&d);
        return d.active != 0;
    };
    for (int unlock = 1; unlock <= 3; unlock++) {
        // The three unlocks come 1.5 s apart, so all lie within 3 s, well inside the 30 s window.
        ASSERT_TRUE(lock_after(1.5)) << unlock;
        display_lock_unlock(&d, "no DWM clock");
        EXPECT_FALSE(d.active);
    }
    // A second later and 59 s later still blocked; after 60 s it locks again.
    EXPECT_FALSE(lock_after(1.0));
    // 1 s and 58 s make 59 s since the third unlock; the next 1.1 s brings it to 60.1 s.
    EXPECT_FALSE(lock_after(58.0));
    EXPECT_TRUE(lock_after(1.1));
    // Unlocks more than 30 s apart never block.
    for (int unlock = 1; unlock <= 3; unlock++) {
        // The earlier three are over a minute old by now, and at 31 s apart no two of these share
        // a window.
        display_lock_unlock(&d, "no DWM clock");
        EXPECT_TRUE(lock_after(31)) << unlock;
    }
    testing::internal::GetCapturedStdout();
}

// A lock that is on, with its period known, for the present samples.
DisplayLock locked(const char* lead_ms = nullptr) {
    // Sets the fields by hand instead of waiting for a lock. Without a fixed lead it starts from 5
    // ms.
    DisplayLock d;
    display_lock_configure(&d, kFrequency, {nullptr, nullptr, nullptr, lead_ms});
    d.active = 1;
    d.dwm_period = std::llround(kFrequency / kHz5994);
    d.lead = d.fixed_lead > 0 ? d.fixed_lead : 5 * kMs;
    d.last_report_ms = display_clock_ms(); // no report line in the test's time
    return d;
}

void present_after(DisplayLock* d, double ms) {
    // A sample uses up its tick, so the tick is set anew each time. The present comes ms after it,
    // judged against the lead in force at that moment.
    d->tick_qpc = 1e9;
    d->tick_lead = d->lead;
    display_lock_sample(d, d->tick_qpc + ms * kMs);
}

TEST(DisplayLock, PresentSamplesBeyondFourPeriodsAreIgnored) {
    DisplayLock d = locked();
    double four = 4.0 * static_cast<double>(d.dwm_period) / kMs;
    // Four periods at 59.94 Hz are about 66.73 ms. Just over that, before the tick and exactly on
    // the tick are all dropped; exactly four periods is still accepted.
    for (double ms : {four + 0.001, -1.0, 0.0})
        present_after(&d, ms);
    EXPECT_EQ(d.sample_count, 0);
    EXPECT_EQ(d.frames, 0u);
    present_after(&d, four);
    EXPECT_EQ(d.sample_count, 1);
    EXPECT_EQ(d.tick_qpc, 0); // each tick is sampled once
}

TEST(DisplayLock, FixedLeadIsKept) {
    DisplayLock d = locked("3");
    for (int i = 0; i < 120; i++)
        present_after(&d, i % 2 ? 14.0 : 1.0);
    EXPECT_EQ(d.lead, 3 * kMs);
    EXPECT_EQ(d.sample_count, 120);
}

TEST(DisplayLock, LeadRisesAtOnceAndFallsSlowly) {
    DisplayLock d = locked();
    present_after(&d, 7);
    EXPECT_EQ(d.lead, 5 * kMs); // one late frame moves nothing
    // 7 ms is past the 5 ms lead, so this is the second late frame. The lead jumps to 7 plus the
    // default 1.5 ms margin, 8.5 ms.
    present_after(&d, 7);
    EXPECT_DOUBLE_EQ(d.lead, (7 + 1.5) * kMs); // the second: the late time plus the margin
    EXPECT_EQ(d.late_frames, 2u);
    // Early presents bring it down 0.5 ms per 30 samples once 60 are in, toward a 4 ms floor.
    d.lead = 12 * kMs;
    // With the two late samples above these make 59, one short of the 60 needed before the lead
    // may fall.
    for (int i = 0; i < 57; i++)
        present_after(&d, 2);
    EXPECT_EQ(d.lead, 12 * kMs);
    // The first fall, from 12 to 11.5 ms; the 30 samples after it bring the next, to 11 ms.
    present_after(&d, 2); // the 60th sample
    EXPECT_DOUBLE_EQ(d.lead, 11.5 * kMs);
    for (int i = 0; i < 30; i++)
        present_after(&d, 2);
    EXPECT_DOUBLE_EQ(d.lead, 11 * kMs);
    // The learned lead never passes the display period minus 0.2 ms.
    for (int i = 0; i < 2; i++)
        present_after(&d, 60);
    EXPECT_DOUBLE_EQ(d.lead, static_cast<double>(d.dwm_period) - 0.2 * kMs);
}

TEST(DisplayLock, PresentsOnTheRenderThreadAreSampledWhenDone) {
    LockedTicker l;
    FakeLiveDraw::display_at(kHz5994, kFrequency);
    FakeLiveDraw::sequence = 1; // presents go to a render thread
    testing::internal::CaptureStdout();
    l.run_for(1.2);
    ASSERT_TRUE(display_lock.active);
    uint32_t frames = display_lock.frames;
    l.run_for(0.5);
    // While a present is pending no new samples are added, although the game goes on flipping.
    EXPECT_EQ(display_lock.frames, frames); // the render thread has not said it presented
    EXPECT_NE(display_lock.pending_present, 0);
    // The render thread catches up with the sequence number and leaves the time of its present.
    FakeLiveDraw::presents_done = static_cast<int32_t>(FakeLiveDraw::sequence);
    FakeLiveDraw::last_present = FakeFront::now;
    l.run_for(0.01);
    testing::internal::GetCapturedStdout();
    // Exactly one sample comes of it, not one for each flip made in the meantime.
    EXPECT_EQ(display_lock.frames, frames + 1);
    EXPECT_GT(FakeLiveDraw::flips, 60u);
}

TEST(DisplayLock, MillisecondSettings) {
    struct Case {
        const char* text;
        double ms;
    };
    // The whole text must be a finite number of 0 or more, or the default applies: trailing
    // letters as in 3ms spoil it, and 1e400 is too large for a double. Zero is a valid value and
    // is not replaced by the default.
    for (Case c :
         {Case{nullptr, 1.5}, Case{"", 1.5}, Case{"2.5", 2.5}, Case{"0", 0}, Case{"-1", 1.5},
          Case{"abc", 1.5}, Case{"3ms", 1.5}, Case{"nan", 1.5}, Case{"inf", 1.5}, Case{"1e400", 1.5}}) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        EXPECT_EQ(display_parse_ms(c.text, 1.5), c.ms);
    }
}

} // namespace
