/*
 * Checks the arithmetic behind the present pass without a GPU device: reading the picture mode
 * setting, placing a picture on a back buffer, choosing the scaler's taps, and working out
 * presents a second. The first three are plain calls compared with tables of worked cases, and the
 * scaler takes its placement from ld_place_picture. The rate test differs in that ld_present_note
 * and ld_fps_from_records share a store of records, so its steps depend on the order they run in.
 */
#include <gtest/gtest.h>

#include "live_draw/frame_end.h"
#include "live_draw/present_pass.h"
#include "live_draw/present_times.h"

namespace {

TEST(LdPresentPlace, PictureModes) {
    // Names match in any letter case. Null, empty and unknown text all give FIT, and so does an
    // overlong value that starts with "fill", so a long text is not cut down to a name it begins
    // with.
    const struct {
        const char* value;
        LdPictureMode mode;
    } cases[] = {{nullptr, LD_PICTURE_FIT}, {"", LD_PICTURE_FIT},
                 {"FILL", LD_PICTURE_FILL}, {"zoom", LD_PICTURE_FILL},
                 {"1", LD_PICTURE_FILL},    {"Stretch", LD_PICTURE_STRETCH},
                 {"2", LD_PICTURE_STRETCH}, {"4:3", LD_PICTURE_4_3},
                 {"43", LD_PICTURE_4_3},    {"4X3", LD_PICTURE_4_3},
                 {"3", LD_PICTURE_4_3},     {"fit", LD_PICTURE_FIT},
                 {"bogus", LD_PICTURE_FIT}, {"fill-and-more-than-15-chars", LD_PICTURE_FIT}};
    for (const auto& c : cases)
        EXPECT_EQ(ld_picture_mode(c.value), c.mode) << (c.value ? c.value : "(null)");
}

TEST(LdPresentPlace, PlacementCases) {
    // Each row holds the back buffer W x H, the picture w x h, the expected place (which may run
    // past the edges), the visible rectangle, and whether that covers the whole back buffer. FILL
    // scales 720 rows to 1200, so 1280 becomes 2133.33 wide and starts at (1920 - 2133.33) / 2, in
    // whole pixels -107. Under 4:3 a 1280 x 720 picture keeps its full width and is cut to
    // 240..1680, while 960 x 720 fits there whole. A 0 x 0 picture still gets a full placement.
    const struct {
        LdPictureMode mode;
        uint32_t W, H, w, h;
        float x, y, pw, ph;
        int32_t left, top, right, bottom;
        bool covers;
    } cases[] = {
        {LD_PICTURE_FIT, 1920, 1080, 1280, 720, 0, 0, 1920, 1080, 0, 0, 1920, 1080, true},
        {LD_PICTURE_FIT, 1920, 1200, 1280, 720, 0, 60, 1920, 1080, 0, 60, 1920, 1140, false},
        {LD_PICTURE_FILL, 1920, 1200, 1280, 720, -107, 0, 2133.3333f, 1200, 0, 0, 1920, 1200, true},
        {LD_PICTURE_STRETCH, 1920, 1200, 1280, 720, 0, 0, 1920, 1200, 0, 0, 1920, 1200, true},
        {LD_PICTURE_4_3, 1920, 1080, 1280, 720, 0, 0, 1920, 1080, 240, 0, 1680, 1080, false},
        {LD_PICTURE_4_3, 1920, 1080, 960, 720, 240, 0, 1440, 1080, 240, 0, 1680, 1080, false},
        {LD_PICTURE_FIT, 1280, 720, 0, 0, 0, 0, 1280, 720, 0, 0, 1280, 720, true},
    };
    for (const auto& c : cases) {
        LdPlacement p = ld_place_picture(c.mode, c.W, c.H, c.w, c.h, 1280, 720);
        SCOPED_TRACE(testing::Message() << ld_picture_mode_name(c.mode) << " " << c.W << "x" << c.H);
        EXPECT_FLOAT_EQ(p.x, c.x);
        EXPECT_FLOAT_EQ(p.y, c.y);
        EXPECT_NEAR(p.w, c.pw, 0.01);
        EXPECT_FLOAT_EQ(p.h, c.ph);
        EXPECT_EQ(p.left, c.left);
        EXPECT_EQ(p.top, c.top);
        EXPECT_EQ(p.right, c.right);
        EXPECT_EQ(p.bottom, c.bottom);
        EXPECT_EQ(p.covers, c.covers);
    }
}

TEST(LdPresentPlace, ScalerTaps) {
    // Taps follow the source width over the 1280 shown: 2560 gives 2, 3840 gives 3, and 7680 would
    // give 6 but stops at 4. 1290 is close enough to stay at 1. Point filtering forces 1 tap, and
    // exact is set only for the 2:1 case with the fast flag.
    const struct {
        uint32_t rw, rh;
        bool point, fast;
        uint32_t taps;
        bool exact;
    } cases[] = {
        {1280, 720, false, false, 1, false},  {2560, 1440, false, false, 2, false},
        {2560, 1440, false, true, 2, true},   {3840, 2160, false, false, 3, false},
        {5120, 2880, false, false, 4, false}, {7680, 4320, false, false, 4, false},
        {2560, 1440, true, true, 1, false},   {1290, 720, false, false, 1, false},
    };
    LdPlacement p = ld_place_picture(LD_PICTURE_FIT, 1280, 720, 1280, 720, 1280, 720);
    for (const auto& c : cases) {
        LdScaler s = ld_choose_scaler(p, c.rw, c.rh, c.point, c.fast);
        EXPECT_EQ(s.taps, c.taps) << c.rw;
        EXPECT_EQ(s.exact, c.exact) << c.rw;
        // One step is a tap's share of an output pixel: 2 taps on 1280 columns give 1 / 2560.
        EXPECT_FLOAT_EQ(s.tap_step[0], 1.0f / (1280.0f * c.taps));
    }
}

TEST(LdPresentPlace, MeasuredPresentsASecond) {
    constexpr int64_t kHz = 10000000;
    constexpr int64_t kStep = 166800; // 16.68 ms
    // Evenly spaced records: 10000000 / 166800 is 59.95 a second.
    for (uint64_t n = 1; n <= 100; n++)
        ld_present_note(n, 0, static_cast<int64_t>(n) * kStep);
    EXPECT_NEAR(ld_fps_from_records(100, kHz), 59.95, 0.01);
    // One record has no interval to measure, and a clock frequency of 0 cannot be divided by; both
    // give 0.
    EXPECT_EQ(ld_fps_from_records(1, kHz), 0);
    EXPECT_EQ(ld_fps_from_records(100, 0), 0);
    EXPECT_EQ(ld_fps_from_records(101, kHz), 0); // the newest record is not there
    // A gap: only the presents after it count (their spacing is twice as wide).
    ld_present_note(50 + LD_PRESENT_RECORDS, 0, 0);
    // The number noted just above takes the slot of record 50, which ends the run of usable
    // records there. Numbers 51 to 100 are then rewritten at double spacing, so the rate halves to
    // about 29.98; counting anything older would spoil it.
    for (uint64_t n = 51; n <= 100; n++)
        ld_present_note(n, 0, static_cast<int64_t>(n) * 2 * kStep);
    EXPECT_NEAR(ld_fps_from_records(100, kHz), 59.95 / 2, 0.01);
}

} // namespace
