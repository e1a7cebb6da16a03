// Passes of the vblank ticker on fake command-front hand-offs and an injected counter.
#include <cstring>

#include "display/pacing_clock.h"
#include "display/pacing_slots.h"
#include "display/ticker.h"
#include "display/ticker_diag.h"
#include "ticker_fakes.h"
#include "gcm_test_support.h"
#include "src/core/process/boot.h"
#include "test_support.h"

namespace {

TEST(TickerSettings, OutsideTheirRangeGiveDefaults) {
    struct RateCase {
        const char* text;
        double rate;
    };
    for (RateCase c : {RateCase{"300", TICKER_DEFAULT_RATE}, RateCase{"abc", TICKER_DEFAULT_RATE}, RateCase{"50", 50},
                       RateCase{"10", 10}, RateCase{"240", 240}, RateCase{"9.99", TICKER_DEFAULT_RATE},
                       RateCase{"", TICKER_DEFAULT_RATE}, RateCase{"50Hz", TICKER_DEFAULT_RATE},
                       RateCase{"nan", TICKER_DEFAULT_RATE}, RateCase{"inf", TICKER_DEFAULT_RATE},
                       RateCase{nullptr, TICKER_DEFAULT_RATE}}) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        EXPECT_EQ(ticker_parse_rate(c.text), c.rate);
    }
    struct SizeCase {
        const char* text;
        uint32_t size;
    };
    for (SizeCase c : {SizeCase{"0x500", 1280}, SizeCase{"0100", 64}, SizeCase{"720", 720},
                       SizeCase{"abc", 7}, SizeCase{"0", 7}, SizeCase{"-5", 7}, SizeCase{"99999", 99999},
                       SizeCase{"18446744073709551617", 1u << 30}, SizeCase{"12 ", 7}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ticker_parse_size(c.text, 7), c.size);
    }
    struct SpinCase {
        const char* text;
        int32_t spin;
    };
    for (SpinCase c : {SpinCase{nullptr, TICKER_SPIN_AUTO}, SpinCase{"abc", TICKER_SPIN_AUTO}, SpinCase{"-5", 0},
                       SpinCase{"0", 0}, SpinCase{"300", 300}, SpinCase{"99999999999", 1000000},
                       SpinCase{"99999999999999999999", TICKER_SPIN_AUTO}}) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        EXPECT_EQ(ticker_parse_spin(c.text), c.spin);
    }
    struct TitleCase {
        const char* setting;
        const char* game;
        const char* title;
    };
    for (TitleCase c : {TitleCase{nullptr, "Unknown Title", "tidemill"}, TitleCase{"Mine", "Unknown Title", "Mine"},
                        TitleCase{nullptr, "Lantern Clash", "Lantern Clash"}, TitleCase{"", nullptr, "tidemill"}}) {
        char out[DISPLAY_TITLE_MAX];
        ticker_choose_title(out, sizeof out, c.setting, c.game);
        EXPECT_STREQ(out, c.title);
    }
}

TEST(TickerPasses, RateOfTheClock) {
    for (double rate : {TICKER_DEFAULT_RATE, 50.0}) {
        SCOPED_TRACE(rate);
        TickerOnFakes f(rate);
        f.run_for(10 * kFrequency);
        double expected = 10 * rate;
        EXPECT_NEAR(FakeFront::vblanks, expected, 1.0);
        EXPECT_GT(FakeFront::walks, FakeFront::vblanks);  // the FIFO is walked between vblanks too
    }
}

TEST(TickerPasses, StallTicks240ThenReanchors) {
    TickerOnFakes f;
    f.run_for(kFrequency / 10);
    int before = FakeFront::vblanks;
    FakeFront::now += 10 * kFrequency;  // a 10 s stall
    ticker_pass(&f.t);
    EXPECT_EQ(FakeFront::vblanks - before, TICKER_MAX_TICKS_PER_PASS);
    EXPECT_EQ(pacing_slot_read(PACING_TICKS_PER_PASS) >= TICKER_MAX_TICKS_PER_PASS, true);
    // No further burst: the next second ticks at the rate again.
    before = FakeFront::vblanks;
    f.run_for(kFrequency);
    EXPECT_NEAR(FakeFront::vblanks - before, 60, 1);
}

struct HoldCase {
    const char* name;
    bool late_flip;
    bool flip_arrives;  // during the hold
    int vblanks_after;  // guest vblanks by the end of the late period
};

TEST(TickerPasses, LateFlipHold) {
    for (HoldCase c : {HoldCase{"caught", true, true, 1}, HoldCase{"given up", true, false, 1},
                       HoldCase{"no hold (PS3_LATE_FLIP=0)", false, true, 1}}) {
        SCOPED_TRACE(c.name);
        TickerOnFakes f;
        f.t.s.late_flip = c.late_flip;
        f.t.window_ok = true;
        FakeFront::requests = 1;
        // A first frame flips in time.
        FakeFront::held = 1;
        ticker_pass(&f.t);
        ASSERT_EQ(FakeFront::flips_done, 1);
        // The next frame is late: the vblank now due waits up to a period for it.
        int vblanks = FakeFront::vblanks;
        int64_t limit = FakeFront::now + 2 * kFrequency;
        while (f.t.hold_until <= 0 && FakeFront::vblanks == vblanks && FakeFront::now < limit) ticker_pass(&f.t);
        EXPECT_EQ(f.t.hold_until > 0, c.late_flip);
        EXPECT_EQ(FakeFront::vblanks - vblanks, c.late_flip ? 0 : 1);
        if (!c.late_flip) continue;
        if (c.flip_arrives) {
            FakeFront::held = 1;
            ticker_pass(&f.t);  // ticked at once
            EXPECT_EQ(FakeFront::vblanks - vblanks, 1);
            EXPECT_EQ(FakeFront::flips_done, 2);
            EXPECT_FALSE(f.t.held_once);
            continue;
        }
        // Given up after one period: the vblank is ticked late, and the next late frame cannot
        // start another hold until a flip has been ticked.
        while (f.t.hold_until > 0 && FakeFront::now < limit) ticker_pass(&f.t);
        EXPECT_GE(FakeFront::vblanks - vblanks, 1);
        EXPECT_TRUE(f.t.held_once);
        vblanks = FakeFront::vblanks;
        while (FakeFront::vblanks == vblanks && FakeFront::now < limit) {
            ticker_pass(&f.t);
            EXPECT_EQ(f.t.hold_until, 0);
        }
        EXPECT_EQ(FakeFront::flips_done, 1);
    }
}

TEST(TickerPasses, DelayUnitsTakeVblanksFromTheGuest) {
    RUN_ISOLATED({}, [] {
        TickerOnFakes f;
        FakeFront::held = 1;
        uint32_t since = pacing_clock.vblanks_since_flip;
        boot_delay_vblanks(3);
        // Three vblanks pass without reaching the guest; the fourth ticks and completes the flip.
        while (FakeFront::vblanks == 0) ticker_pass(&f.t);
        ISO_CHECK(pacing_clock.current.vblanks_since_flip == since + 3);
        ISO_CHECK(FakeFront::flips_done == 1);
        ISO_CHECK(!boot_take_delay_unit());
        return true;
    });
}

TEST(TickerPasses, PresentsEveryPassBeforeTheFirstFlipRequest) {
    TickerOnFakes f(TICKER_DEFAULT_RATE, true);
    for (int i = 0; i < 50; i++) ticker_pass(&f.t);
    EXPECT_EQ(FakeFront::presents, 50);
    // After a request, one present per new request only.
    FakeFront::requests = 1;
    for (int i = 0; i < 50; i++) ticker_pass(&f.t);
    EXPECT_EQ(FakeFront::presents, 51);
    FakeFront::requests = 2;
    for (int i = 0; i < 50; i++) ticker_pass(&f.t);
    EXPECT_EQ(FakeFront::presents, 52);
}

TEST(TickerPasses, HeadlessStillWalksAndCompletesFlips) {
    TickerOnFakes f(TICKER_DEFAULT_RATE, false);
    FakeFront::held = 1;
    FakeFront::requests = 1;
    FakeFront::pending = 1;
    f.run_for(kFrequency / 10);
    EXPECT_EQ(FakeFront::flips_done, 1);
    EXPECT_GT(FakeFront::walks, 0);
    EXPECT_EQ(FakeFront::presents, 1);  // the flip's present, never one a pass
}

TEST(TickerDiagnostics, QueueSwitchAndPaceTrace) {
    struct Case {
        const char* text;
        uint32_t queue;
    };
    for (Case c : {Case{nullptr, 0}, Case{"7", 7}, Case{"1", 3}, Case{"0", 3}, Case{"abc", 3},
                   Case{"99999999999", 3}}) {
        EXPECT_EQ(ticker_inject_queue(c.text), c.queue) << (c.text ? c.text : "unset");
    }
    RUN_ISOLATED_MATCHING(({{"WYLO_PACETRACE", "1"}}), "", [] {
        TickerOnFakes f(TICKER_DEFAULT_RATE, true);
        FakeFront::requests = 1;
        testing::internal::CaptureStdout();
        f.run_for(kFrequency + kFrequency / 10);
        std::string out = testing::internal::GetCapturedStdout();
        // One present every pass, whatever the requests; one report a second.
        ISO_CHECK(count_lines_with(out, "[PACE] process_fifo=") == 1);
        ISO_CHECK(FakeFront::presents > 60);
        return true;
    });
}

TEST(GuestPointer, RangesPastFourGigabytesGiveNull) {
    gcm_test_fresh();
    struct Case {
        int32_t io;
        uint32_t offset, size;
        bool valid;
    };
    // Local offsets resolve past the local base: near the top of the 32-bit space they would wrap.
    // IO offsets that no page maps are local too.
    for (Case c : {Case{0, 0x100, 0x10, true}, Case{0, 0xFFFFFFFF - 0x1000, 0x10, false},
                   Case{0, 0x100, 0xFFFFFFFF, false}, Case{1, 0x100, 0x10, true},
                   Case{1, 0xFFFFFFF0, 0x100, false}}) {
        void* p = display_guest_pointer(nullptr, c.io, c.offset, c.size);
        EXPECT_EQ(p != nullptr, c.valid) << std::hex << c.offset << " " << c.size;
    }
}

} // namespace
