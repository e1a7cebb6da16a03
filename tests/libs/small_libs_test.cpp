/*
 * Checks small system libraries of the emulated console: clock arithmetic and text, video output
 * choice, the module table, user info, background downloads and the flip calls. Plain functions
 * such as rtc_add_months are called directly, while guest-facing ones go through hle() with
 * arguments and results laid out as big-endian words in guest memory. Library state lives on
 * between calls, so the flip and download cases first call the exit function and ignore its
 * answer. Cases that depend on environment variables run through RUN_ISOLATED, with their own
 * settings.
 */
#include <ctime>

#include "host/calendar.h"
#include "libs/cellRtc.h"
#include "libs/cellSysmodule.h"
#include "libs/cellVideoOut.h"
#include "rsx/gcm_flip.h"
#include "sysutil_support.h"

namespace {

// The hour defaults to noon, so an offset such as -90 minutes stays on the same day. Microseconds
// are always 0 here; a caller that needs them adds them to the tick.
uint64_t tick_of(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 12, uint16_t mi = 0, uint16_t s = 0) {
    return rtc_build_up({y, mo, d, h, mi, s, 0});
}
// Drops the microseconds, so two ticks within the same second give the same text.
std::string date_of(uint64_t tick) {
    RtcDateTime d = rtc_break_down(tick);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day, d.hour,
                  d.minute, d.second);
    return text;
}

// Adding months or years keeps the day where the target month has it and otherwise falls back to
// that month's last day: Jan 31 2009 plus one month is Feb 28, and Feb 29 2008 plus four years is
// Feb 29 again.
TEST(Rtc, CalendarTable) {
    // Ties the scale to a known date. The round trips further down would still pass if both
    // directions were off by the same amount.
    EXPECT_EQ(rtc_build_up({1970, 1, 1, 0, 0, 0, 0}), RTC_TICK_1970);
    struct Case {
        const char* what;
        uint64_t got;
        const char* expect;
    } cases[] = {
        {"+1 year from a leap day", rtc_add_years(tick_of(2008, 2, 29), 1), "2009-02-28 12:00:00"},
        {"+4 years from a leap day", rtc_add_years(tick_of(2008, 2, 29), 4), "2012-02-29 12:00:00"},
        {"+1 month from Jan 31", rtc_add_months(tick_of(2009, 1, 31), 1), "2009-02-28 12:00:00"},
        {"-1 month from Mar 31", rtc_add_months(tick_of(2009, 3, 31), -1), "2009-02-28 12:00:00"},
        {"+1 month in a leap year", rtc_add_months(tick_of(2008, 1, 31), 1), "2008-02-29 12:00:00"},
        {"+12 months", rtc_add_months(tick_of(2009, 5, 10), 12), "2010-05-10 12:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(date_of(c.got), c.expect) << c.what;
    // 1900 divides by 100 but not by 400, so it is no leap year, while 2000 is. Month 13 has 0
    // days instead of an error code.
    EXPECT_EQ(rtc_days_in_month(1900, 2), 28);
    EXPECT_EQ(rtc_days_in_month(2000, 2), 29);
    EXPECT_EQ(rtc_days_in_month(2009, 13), 0);
    // Days count from Sunday as 0: 5 March 2009 was a Thursday (4) and 1 January 2000 a Saturday
    // (6).
    EXPECT_EQ(rtc_day_of_week(2009, 3, 5), 4u);
    EXPECT_EQ(rtc_day_of_week(2000, 1, 1), 6u);
    EXPECT_EQ(rtc_day_of_week(2009, 13, 1), RTC_E_PARAM);
    EXPECT_EQ(rtc_day_of_week(2009, 0, 1), RTC_E_PARAM);
    // A tick counts microseconds, so the added 123456 and 999999 must survive the trip through the
    // broken-down fields. 03:14:08 on 19 January 2038 is one second past what a signed 32-bit
    // count of seconds from 1970 can hold.
    for (uint64_t t : {RTC_TICK_1970, tick_of(2009, 3, 5) + 123456, tick_of(2038, 1, 19, 3, 14, 8) + 999999,
                       tick_of(2100, 12, 31, 23, 59, 59)}) {
        RtcDateTime d = rtc_break_down(t);
        EXPECT_EQ(rtc_build_up(d), t);
    }
}

TEST(Rtc, RfcTexts) {
    // Offsets are in minutes and move the printed clock as well as the suffix: noon with 540
    // prints 21:00 +0900, with -90 it prints 10:30 and -0130. RFC 3339 writes a zero offset as Z.
    uint64_t t = tick_of(2009, 3, 5);
    EXPECT_EQ(rtc_rfc2822(t, 540), "Thu, 05 Mar 2009 21:00:00 +0900");
    EXPECT_EQ(rtc_rfc2822(t, -90), "Thu, 05 Mar 2009 10:30:00 -0130");
    EXPECT_EQ(rtc_rfc3339(t, -90), "2009-03-05T10:30:00-01:30");
    EXPECT_EQ(rtc_rfc3339(t, 0), "2009-03-05T12:00:00Z");
    TestGuest g{76};
    test_game_library();
    uint32_t text = test_scratch(32), tick = test_scratch(8);
    // The guest reads a tick as one big-endian 64-bit value, so the high word goes to the lower
    // address.
    put_be32(tick, static_cast<uint32_t>(t >> 32));
    put_be32(tick + 4, static_cast<uint32_t>(t));
    EXPECT_EQ(hle(cellRtcFormatRfc3339, text, tick, 0), 0u);
    EXPECT_EQ(str_at(text), "2009-03-05T12:00:00Z");
    EXPECT_EQ(hle(cellRtcFormatRfc3339, 0, tick, 0), RTC_E_PARAM);
    // A date record round trip through the guest.
    uint32_t dt = test_scratch(16);
    EXPECT_EQ(hle(cellRtcSetTick, dt, tick), 0u);
    // The year is the first 16-bit field of the record, hence the upper half of its first word.
    EXPECT_EQ(be32_at(dt) >> 16, 2009u);
    uint32_t back = test_scratch(8);
    EXPECT_EQ(hle(cellRtcGetTick, dt, back), 0u);
    EXPECT_EQ(be64_at(back), t);
}

// The local conversion follows the zone's rules at the moment: in a zone with daylight saving the
// offset in summer is the zone's plus an hour, never the standard offset alone.
TEST(Rtc, DaylightSavingZoneKeepsItsHour) {
    // The TZ rule puts standard time one hour ahead of UTC and summer time two, from the last
    // Sunday of March to the last Sunday of October.
    RUN_ISOLATED(({{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}}), [] {
        test_game_library();
        TestGuest g{77};
        uint32_t in = 0x00E20000, out = 0x00E20010;
        uint64_t t = tick_of(2009, 3, 5);
        put_be32(in, static_cast<uint32_t>(t >> 32));
        put_be32(in + 4, static_cast<uint32_t>(t));
        ISO_CHECK(hle(cellRtcConvertUtcToLocalTime, in, out) == 0);
        // The difference is made signed before the division, so that a zone behind UTC would give
        // a negative number of seconds and not a huge one.
        int64_t shift = static_cast<int64_t>(be64_at(out) - t) / 1000000;
        // The expected shift comes from the host's present time and not from the converted tick:
        // the tick lies in March 2009, yet a run in July expects 7200.
        std::tm local{};
        host_local_tm(static_cast<int64_t>(std::time(nullptr)), &local);
        ISO_CHECK(shift == (local.tm_isdst > 0 ? 7200 : 3600));
        return true;
    });
}

// A null stands for a variable that is not set. "changed" tells whether a setting asks for
// something other than the default, not whether the id differs: "720" keeps id 2 and still counts
// as changed, and so does "junk", while "16:9" alone does not. 4:3 picks id 4 only when no
// resolution is given; with "1080" the id is 1.
TEST(VideoOut, EnvironmentTable) {
    struct Case {
        const char* aspect;
        const char* resolution;
        bool changed;
        uint32_t id;
        bool four_three;
    } cases[] = {
        {nullptr, nullptr, false, 2, false}, {"4:3", nullptr, true, 4, true},
        {"43", "", true, 4, true},           {"4_3", "1080", true, 1, true},
        {nullptr, "720", true, 2, false},    {nullptr, "576", true, 5, false},
        {"16:9", "1080", true, 1, false},    {"16:9", nullptr, false, 2, false},
        {nullptr, "junk", true, 2, false},
    };
    for (const Case& c : cases) {
        VideoOutChoice v = video_out_choose(c.aspect, c.resolution);
        EXPECT_EQ(v.changed, c.changed)
            << (c.aspect ? c.aspect : "-") << " " << (c.resolution ? c.resolution : "-");
        EXPECT_EQ(v.resolution_id, c.id);
        EXPECT_EQ(v.is_4_3, c.four_three);
    }
    EXPECT_EQ(video_out_resolution(14).width, 1280u);
    EXPECT_EQ(video_out_resolution(14).height, 720u);
    RUN_ISOLATED_MATCHING(({{"PS3_VIDEO_ASPECT", "4:3"}, {"PS3_VIDEO_RESOLUTION", nullptr}}),
                          "resolution id 4, aspect 4:3", [] {
                              ISO_CHECK(cellVideoOut_report_4_3() == 1);
                              return cellVideoOut_res_boost() == 1.5f;
                          });
    RUN_ISOLATED(({{"PS3_VIDEO_ASPECT", nullptr}, {"PS3_VIDEO_RESOLUTION", nullptr}}), [] {
        test_game_library();
        TestGuest g{78};
        uint32_t state = 0x00E20000;
        ISO_CHECK(hle(cellVideoOutGetState, 0, 0, state) == 0);
        ISO_CHECK(vm_base[state + 8] == 2 && vm_base[state + 11] == 2);
        // Output 2 is refused, but with a null state pointer the answer is the null error, so the
        // pointer is checked before the output number.
        ISO_CHECK(hle(cellVideoOutGetState, 2, 0, state) == VIDEO_OUT_E_OUTPUT);
        ISO_CHECK(hle(cellVideoOutGetState, 2, 0, 0) == VIDEO_OUT_E_NULL);
        return cellVideoOut_res_boost() == 1.0f;
    });
}

TEST(Sysmodule, SlotsAndNames) {
    // Ids of the 0xF000 range land in slots from 0x100 on, so 0xF035 becomes 0x135. That slot
    // number is not itself a valid id, and bits above the low 16 are ignored: 0x10005 is slot 5.
    EXPECT_EQ(sysmodule_slot(0xF035), 0x135);
    EXPECT_EQ(sysmodule_slot(0x0135), -1);
    EXPECT_EQ(sysmodule_slot(0x10005), 5);
    EXPECT_STREQ(sysmodule_name(0xF035), "CELL_SYSMODULE_SYSUTIL_NP_TROPHY");
    EXPECT_STREQ(sysmodule_name(0x40), "UNKNOWN");
    EXPECT_STREQ(sysmodule_name(31), "CELL_SYSMODULE_RESC");
    EXPECT_EQ(hle(cellSysmoduleLoadModule, 0xF035), 0u);
    EXPECT_EQ(hle(cellSysmoduleIsLoaded, 0xF035), 0u);
    EXPECT_EQ(hle(cellSysmoduleIsLoaded, 0x0135), SYSMODULE_E_UNKNOWN);
    // An id without a name can still be loaded, and its load state is tracked: the first unload
    // succeeds and the second is refused.
    EXPECT_EQ(hle(cellSysmoduleLoadModule, 0x40), 0u);
    EXPECT_EQ(hle(cellSysmoduleUnloadModule, 0x40), 0u);
    EXPECT_EQ(hle(cellSysmoduleUnloadModule, 0x40), SYSMODULE_E_NOT_LOADED);
}

TEST(UserInfo, OneUserAndDownloadsRefused) {
    TestGuest g{79};
    test_game_library();
    uint32_t stat = test_scratch(68), home = test_scratch(16);
    EXPECT_EQ(hle(cellUserInfoGetStat, 1, stat), 0u);
    EXPECT_EQ(be32_at(stat), 1u);
    EXPECT_EQ(str_at(stat + 4), "User");
    EXPECT_EQ(hle(cellUserInfoGetStat, 2, stat), USERINFO_E_NOUSER);
    EXPECT_EQ(hle(cellUserInfoGetStat, 1, 0), USERINFO_E_PARAM);
    // A buffer of 8 bytes takes seven characters and the terminator, so the path is cut short
    // instead of running past the end.
    EXPECT_EQ(hle(cellUserInfoGetHomeDir, 1, home, 8), 0u);
    EXPECT_EQ(str_at(home), "/dev_hd");
    // Puts the download library into its uninitialised state whatever ran before; the answer
    // depends on that earlier state and is ignored.
    hle(cellBgdlTerm);
    EXPECT_EQ(hle(cellBgdlStartDownload), BGDL_E_NOT_INIT);
    EXPECT_EQ(hle(cellBgdlInit), 0u);
    EXPECT_EQ(hle(cellBgdlInit), BGDL_E_INIT);
    EXPECT_EQ(hle(cellBgdlStartDownload), BGDL_E_REFUSED);
    EXPECT_EQ(hle(cellBgdlGetList, 0, 0, 0), BGDL_E_PARAM);
    EXPECT_EQ(hle(cellBgdlTerm), 0u);
}

} // namespace

namespace {

// Convert-and-flip shows the registered display buffers in turn; with none registered it flips
// nothing but still counts.
TEST(Resc, FlipsTheDisplayBuffersInTurn) {
    TestGuest g{80};
    test_game_library();
    uint32_t config = test_scratch(32), time = test_scratch(8);
    hle(cellRescExit);
    ASSERT_EQ(hle(cellRescInit, config), 0u);
    EXPECT_EQ(hle(cellRescInit, config), RESC_E_INIT);
    // Two buffers are registered, so four flips have to show 0, 1, 0, 1. The pitch of 5120 is 1280
    // pixels of 4 bytes.
    for (uint32_t i = 0; i < 2; i++)
        ASSERT_EQ(cellGcmSetDisplayBuffer(i, 0x400000 * i, 5120, 1280, 720), 0u);
    std::vector<uint32_t> shown;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(hle(cellRescSetConvertAndFlip, 0), 0u);
        shown.push_back(cellGcmGetCurrentDisplayBufferId());
    }
    EXPECT_EQ(shown, (std::vector<uint32_t>{0, 1, 0, 1}));
    // The flip time reported here is a count of flips: four flips give 4.
    EXPECT_EQ(hle(cellRescGetLastFlipTime, time), 0u);
    EXPECT_EQ(be64_at(time), 4u);
    // After a reset, the first status read completes one more flip, which moves the time from 4 to
    // 5.
    hle(cellRescResetFlipStatus);
    EXPECT_EQ(hle(cellRescGetFlipStatus), 0u);
    EXPECT_EQ(hle(cellRescGetLastFlipTime, time), 0u);
    EXPECT_EQ(be64_at(time), 5u);
    EXPECT_EQ(hle(cellRescGetFlipStatus), 0u);
    EXPECT_EQ(hle(cellRescGetLastFlipTime, time), 0u);
    EXPECT_EQ(be64_at(time), 5u); // a second status read does nothing
    uint32_t table = test_scratch(32);
    EXPECT_EQ(hle(cellRescCreateInterlaceTable, table, 0, 5, 0), 0u);
    // Entry i of n is i / (n - 1), so with five entries the second is 1 / 4 = 0.25 and the last
    // exactly 1.
    float want[5] = {0, 0.25f, 0.5f, 0.75f, 1.0f};
    for (int i = 0; i < 5; i++) {
        // The table holds big-endian floats: the word is swapped as an integer first and only then
        // copied into a float.
        uint32_t bits = be32_at(table + 4 * i);
        float v;
        std::memcpy(&v, &bits, 4);
        EXPECT_EQ(v, want[i]);
    }
    EXPECT_EQ(hle(cellRescExit), 0u);
    EXPECT_EQ(hle(cellRescSetConvertAndFlip, 0), RESC_E_NOT_INIT);
}

} // namespace
