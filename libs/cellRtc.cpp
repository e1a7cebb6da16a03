/*
 * Converts between 64-bit microsecond ticks, 16-byte date records in guest memory and date text,
 * and does calendar arithmetic on ticks. The handlers check the guest addresses, read big-endian
 * values, call the plain rtc_ functions and store the result, returning RTC_E_PARAM for a bad
 * address. rtc_break_down and rtc_build_up are the two directions between tick and date; both go
 * through Unix seconds, because the host calendar functions count from 1970. Nothing is kept
 * between calls, so no order of calls is needed.
 */
#include "libs/cellRtc.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/calendar.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"
#include "src/kernel/lv2_time.h"

namespace {

constexpr uint64_t kUsPerSecond = 1000000, kUsPerMinute = 60000000, kUsPerHour = 3600000000ull;
constexpr uint64_t kUsPerDay = 86400000000ull, kUsPerWeek = 604800000000ull;
constexpr uint64_t kNsPerUs = 1000, kNsPerSecond = 1000000000;
constexpr int32_t kMonths = 12;
constexpr int32_t kDays[kMonths] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Month terms for the formula in rtc_day_of_week; they fit only when January and February are
// counted with the year before.
constexpr int32_t kWeekdayOffset[kMonths] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr uint32_t kDateTimeBytes = 16, kTextBytes = 32;

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool leap(int32_t y) {
    return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0);
}

// Both sides are cut to whole seconds and made signed before subtracting, so a tick before 1970
// gives a negative count: tick 0 becomes -62135596800.
int64_t unix_seconds(uint64_t tick) {
    return static_cast<int64_t>(tick / kUsPerSecond) - static_cast<int64_t>(RTC_TICK_1970 / kUsPerSecond);
}

std::tm utc_at(int64_t seconds) {
    std::tm tm{};
    host_utc_tm(seconds, &tm);
    return tm;
}

// The guest record is six big-endian halfwords followed by the microseconds as a word at offset
// 12. Year bytes 07 E8 read as 2024.
RtcDateTime read_datetime(uint32_t at) {
    auto h = [&](uint32_t off) {
        return static_cast<uint16_t>(vm_base[at + off] << 8 | vm_base[at + off + 1]);
    };
    return {h(0), h(2), h(4), h(6), h(8), h(10), vm_read32(at + 12)};
}
void write_datetime(uint32_t at, const RtcDateTime& d) {
    const uint16_t f[6] = {d.year, d.month, d.day, d.hour, d.minute, d.second};
    for (int i = 0; i < 6; i++)
        hle_store_be16(at + 2 * i, f[i]);
    hle_store_be32(at + 12, d.microsecond);
}
// The high word comes first in guest memory.
uint64_t read_tick(uint32_t at) {
    return uint64_t{vm_read32(at)} << 32 | vm_read32(at + 4);
}
bool ok(uint32_t at, uint32_t bytes) {
    return hle_record_ok(at, bytes);
}

// out = f(in) for the tick arithmetic: both addresses must be set.
template <typename F> uint64_t tick_op(uint64_t out, uint64_t in, F f) {
    // Both addresses are checked before anything is read. The input is read in full before the
    // store, so output and input may be the same address.
    if (!ok(hle_u32(out), 8) || !ok(hle_u32(in), 8)) return RTC_E_PARAM;
    hle_store_be64(hle_u32(out), f(read_tick(hle_u32(in))));
    return 0;
}

// The sign comes from the whole offset, because the hour part alone loses it: -30 divides to 0
// hours but must print as -00:30. An offset of -330 gives -05:30 with the colon and -0530 without.
std::string zone_text(int32_t zone, bool colon) {
    char text[16];
    std::snprintf(text, sizeof text, colon ? "%c%02d:%02d" : "%c%02d%02d", zone >= 0 ? '+' : '-',
                  std::abs(zone / 60), std::abs(zone % 60));
    return text;
}

// Shared by both text formats; the zone is the low 32 bits as signed minutes. The guest buffer
// must hold 32 bytes: "Thu, 01 Jan 1970 00:00:00 +0000" is 31 characters, which leaves one byte
// for the terminator.
uint64_t format(uint64_t text, uint64_t tick, std::string (*f)(uint64_t, int32_t), uint64_t zone) {
    if (!ok(hle_u32(text), kTextBytes) || !ok(hle_u32(tick), 8)) return RTC_E_PARAM;
    guest_write_text(hle_u32(text), f(read_tick(hle_u32(tick)), static_cast<int32_t>(zone)).c_str(),
                     kTextBytes - 1);
    return 0;
}

} // namespace

// std::tm counts years from 1900 and months from 0, hence the two corrections. Microseconds come
// straight from the tick, since the seconds conversion drops them.
RtcDateTime rtc_break_down(uint64_t tick) {
    std::tm tm = utc_at(unix_seconds(tick));
    return {static_cast<uint16_t>(tm.tm_year + 1900),  static_cast<uint16_t>(tm.tm_mon + 1),
            static_cast<uint16_t>(tm.tm_mday),         static_cast<uint16_t>(tm.tm_hour),
            static_cast<uint16_t>(tm.tm_min),          static_cast<uint16_t>(tm.tm_sec),
            static_cast<uint32_t>(tick % kUsPerSecond)};
}

uint64_t rtc_build_up(const RtcDateTime& d) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = d.hour;
    tm.tm_min = d.minute;
    tm.tm_sec = d.second;
    int64_t s = host_timegm(&tm);
    // The unsigned arithmetic wraps back to the right value for dates before 1970: s = -1 gives
    // RTC_TICK_1970 minus 1000000.
    return static_cast<uint64_t>(s) * kUsPerSecond + d.microsecond + RTC_TICK_1970;
}

// A month outside 1 to 12 gives 0, which also keeps the table index in range.
int32_t rtc_days_in_month(int32_t year, int32_t month) {
    if (month < 1 || month > kMonths) return 0;
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

uint64_t rtc_add_years(uint64_t tick, int16_t years) {
    RtcDateTime d = rtc_break_down(tick);
    d.year = static_cast<uint16_t>(d.year + years);
    // 29 February has no counterpart in a common year: 2024-02-29 plus one year becomes
    // 2025-02-28.
    if (d.month == 2 && d.day == 29 && !leap(d.year)) d.day = 28;
    return rtc_build_up(d);
}

uint64_t rtc_add_months(uint64_t tick, int32_t months) {
    RtcDateTime d = rtc_break_down(tick);
    // Counts months from January of year 1, so that one division handles carries in both
    // directions. January 2024 plus 1 gives 24277, which is 2023 years and 1 month, so year 2024,
    // month 2.
    int64_t n = int64_t{months} + d.month + 12 * int64_t{d.year} - 13;
    // Going back past the calendar's start stops at January of year 1; a negative count would give
    // a month below 1.
    if (n < 0) n = 0;
    d.year = static_cast<uint16_t>(n / 12 + 1);
    d.month = static_cast<uint16_t>(n % 12 + 1);
    int32_t most = rtc_days_in_month(d.year, d.month);
    // Keeps the day inside the new month: 31 January 2024 plus one month becomes 29 February.
    if (d.day > most) d.day = static_cast<uint16_t>(most);
    return rtc_build_up(d);
}

// The zone is added before the split into fields, so the date and weekday move with it across
// midnight. Microseconds are not printed.
std::string rtc_rfc2822(uint64_t tick, int32_t zone) {
    std::tm tm = utc_at(unix_seconds(tick) + int64_t{zone} * 60);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s", kWeekdays[tm.tm_wday], tm.tm_mday,
                  kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  zone_text(zone, false).c_str());
    return text;
}

// Same shift as in rtc_rfc2822, but a zone of 0 prints as Z and others with a colon: tick
// RTC_TICK_1970 in zone 60 gives 1970-01-01T01:00:00+01:00.
std::string rtc_rfc3339(uint64_t tick, int32_t zone) {
    std::tm tm = utc_at(unix_seconds(tick) + int64_t{zone} * 60);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  zone == 0 ? "Z" : zone_text(zone, true).c_str());
    return text;
}

uint32_t rtc_day_of_week(int32_t year, int32_t month, int32_t day) {
    if (month < 1 || month > kMonths) return RTC_E_PARAM;
    // January and February belong to the previous year here, so a leap day comes last in the
    // counted year. For 2024-03-01 the sum is 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7 =
    // 5, a Friday.
    int32_t y = month < 3 ? year - 1 : year;
    return static_cast<uint32_t>((y + y / 4 - y / 100 + y / 400 + kWeekdayOffset[month - 1] + day) % 7);
}

uint64_t rtc_current_tick() {
    return lv2_time_now_ns() / kNsPerUs + RTC_TICK_1970;
}

uint64_t cellRtcGetCurrentTick(HLE_ARGS) {
    if (!ok(hle_u32(r3), 8)) return RTC_E_PARAM;
    hle_store_be64(hle_u32(r3), rtc_current_tick());
    return 0;
}

uint64_t cellRtcGetCurrentClock(HLE_ARGS) {
    if (!ok(hle_u32(r3), kDateTimeBytes)) return RTC_E_PARAM;
    // r4 is a signed zone offset in minutes: 60 moves the clock on by 3600000000 microseconds, a
    // negative value moves it back.
    int64_t us =
        static_cast<int64_t>(lv2_time_now_ns() / kNsPerUs) + int64_t{static_cast<int32_t>(r4)} * 60000000;
    write_datetime(hle_u32(r3), rtc_break_down(static_cast<uint64_t>(us) + RTC_TICK_1970));
    return 0;
}

uint64_t cellRtcGetCurrentClockLocalTime(HLE_ARGS) {
    if (!ok(hle_u32(r3), kDateTimeBytes)) return RTC_E_PARAM;
    // The clock is read once, so the seconds and the microseconds belong to the same moment.
    uint64_t ns = lv2_time_now_ns();
    std::tm tm{};
    host_local_tm(static_cast<int64_t>(ns / kNsPerSecond), &tm);
    write_datetime(hle_u32(r3),
                   {static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                    static_cast<uint16_t>(tm.tm_mday), static_cast<uint16_t>(tm.tm_hour),
                    static_cast<uint16_t>(tm.tm_min), static_cast<uint16_t>(tm.tm_sec),
                    static_cast<uint32_t>(ns / kNsPerUs % kUsPerSecond)});
    return 0;
}

uint64_t cellRtcGetCurrentClockUtc(HLE_ARGS) {
    if (!ok(hle_u32(r3), kDateTimeBytes)) return RTC_E_PARAM;
    write_datetime(hle_u32(r3), rtc_break_down(rtc_current_tick()));
    return 0;
}

uint64_t cellRtcGetTime_t(HLE_ARGS) {
    if (!ok(hle_u32(r3), 8) || !ok(hle_u32(r4), 8)) return RTC_E_PARAM;
    // The fraction of a second is dropped, so SetTime_t after GetTime_t gives back a tick of whole
    // seconds.
    hle_store_be64(hle_u32(r4), static_cast<uint64_t>(unix_seconds(read_tick(hle_u32(r3)))));
    return 0;
}

uint64_t cellRtcSetTime_t(HLE_ARGS) {
    if (!ok(hle_u32(r3), 8)) return RTC_E_PARAM;
    // The seconds are signed: -1 stores the tick one second before 1970.
    hle_store_be64(hle_u32(r3),
                   static_cast<uint64_t>(static_cast<int64_t>(r4)) * kUsPerSecond + RTC_TICK_1970);
    return 0;
}

// The date record stays in r3 and the tick in r4 both here and in GetTick; only the direction of
// the copy changes.
uint64_t cellRtcSetTick(HLE_ARGS) {
    if (!ok(hle_u32(r3), kDateTimeBytes) || !ok(hle_u32(r4), 8)) return RTC_E_PARAM;
    write_datetime(hle_u32(r3), rtc_break_down(read_tick(hle_u32(r4))));
    return 0;
}

uint64_t cellRtcGetTick(HLE_ARGS) {
    if (!ok(hle_u32(r3), kDateTimeBytes) || !ok(hle_u32(r4), 8)) return RTC_E_PARAM;
    hle_store_be64(hle_u32(r4), rtc_build_up(read_datetime(hle_u32(r3))));
    return 0;
}

uint64_t cellRtcTickAddTicks(HLE_ARGS) {
    // The unsigned sum wraps, so a negative amount subtracts: r5 = -1 gives t - 1.
    return tick_op(r3, r4, [&](uint64_t t) { return t + r5; });
}
uint64_t cellRtcTickAddMicroseconds(HLE_ARGS) {
    return tick_op(r3, r4, [&](uint64_t t) { return t + r5; });
}
uint64_t cellRtcTickAddSeconds(HLE_ARGS) {
    return tick_op(r3, r4, [&](uint64_t t) { return t + r5 * kUsPerSecond; });
}
uint64_t cellRtcTickAddMinutes(HLE_ARGS) {
    // From minutes upward the amount is the low 32 bits, signed; ticks, microseconds and seconds
    // use all of r5. It is widened before multiplying so that large counts do not overflow 32
    // bits.
    int64_t n = static_cast<int32_t>(r5);
    return tick_op(r3, r4, [&](uint64_t t) { return t + static_cast<uint64_t>(n) * kUsPerMinute; });
}
uint64_t cellRtcTickAddHours(HLE_ARGS) {
    int64_t n = static_cast<int32_t>(r5);
    return tick_op(r3, r4, [&](uint64_t t) { return t + static_cast<uint64_t>(n) * kUsPerHour; });
}
uint64_t cellRtcTickAddDays(HLE_ARGS) {
    int64_t n = static_cast<int32_t>(r5);
    return tick_op(r3, r4, [&](uint64_t t) { return t + static_cast<uint64_t>(n) * kUsPerDay; });
}
uint64_t cellRtcTickAddWeeks(HLE_ARGS) {
    int64_t n = static_cast<int32_t>(r5);
    return tick_op(r3, r4, [&](uint64_t t) { return t + static_cast<uint64_t>(n) * kUsPerWeek; });
}
uint64_t cellRtcTickAddMonths(HLE_ARGS) {
    // Months and years differ in length, so these two go through the calendar instead of adding a
    // fixed number of ticks.
    return tick_op(r3, r4, [&](uint64_t t) { return rtc_add_months(t, static_cast<int32_t>(r5)); });
}
uint64_t cellRtcTickAddYears(HLE_ARGS) {
    // Only the low 16 bits of the amount count: 65535 means one year back.
    return tick_op(r3, r4, [&](uint64_t t) { return rtc_add_years(t, static_cast<int16_t>(r5)); });
}

// The host's zone offset at this moment, daylight saving included.
uint64_t cellRtcConvertLocalTimeToUtc(HLE_ARGS) {
    int64_t offset = host_local_offset(static_cast<int64_t>(std::time(nullptr)));
    // The input is in r3 and the output in r4, the reverse of the add calls, so the registers are
    // swapped here. An offset of 3600 seconds takes 3600000000 ticks off the local time.
    return tick_op(r4, r3, [&](uint64_t t) { return t - static_cast<uint64_t>(offset) * kUsPerSecond; });
}
uint64_t cellRtcConvertUtcToLocalTime(HLE_ARGS) {
    int64_t offset = host_local_offset(static_cast<int64_t>(std::time(nullptr)));
    return tick_op(r4, r3, [&](uint64_t t) { return t + static_cast<uint64_t>(offset) * kUsPerSecond; });
}

uint64_t cellRtcFormatRfc2822(HLE_ARGS) {
    return format(r3, r4, rtc_rfc2822, r5);
}
uint64_t cellRtcFormatRfc3339(HLE_ARGS) {
    return format(r3, r4, rtc_rfc3339, r5);
}

uint64_t cellRtcGetDaysInMonth(HLE_ARGS) {
    // A bad month shows up as 0 days, not as an error code.
    return static_cast<uint32_t>(rtc_days_in_month(static_cast<int32_t>(r3), static_cast<int32_t>(r4)));
}
uint64_t cellRtcGetDayOfWeek(HLE_ARGS) {
    // The weekday and RTC_E_PARAM share the return value; results of 0 to 6 are weekdays.
    return rtc_day_of_week(static_cast<int32_t>(r3), static_cast<int32_t>(r4), static_cast<int32_t>(r5));
}
