#pragma once
// cellRtc: the date and time on the platform's tick, microseconds since 0001-01-01 00:00:00 UTC
// in the proleptic Gregorian calendar. The current time is the guest wall clock.
#include <cstdint>
#include <string>

#include "src/core/hle/hle_registry.h"

constexpr uint64_t RTC_TICK_1970 = 62135596800000000ull;
constexpr uint32_t RTC_E_PARAM = 0x80010002;

struct RtcDateTime {
    uint16_t year, month, day, hour, minute, second;
    uint32_t microsecond;
};

RtcDateTime rtc_break_down(uint64_t tick);
uint64_t rtc_build_up(const RtcDateTime& d);
uint64_t rtc_add_months(uint64_t tick, int32_t months);
uint64_t rtc_add_years(uint64_t tick, int16_t years);
std::string rtc_rfc2822(uint64_t tick, int32_t zone_minutes);
std::string rtc_rfc3339(uint64_t tick, int32_t zone_minutes);
int32_t rtc_days_in_month(int32_t year, int32_t month);
// 0 = Sunday; RTC_E_PARAM for a month outside 1..12.
uint32_t rtc_day_of_week(int32_t year, int32_t month, int32_t day);
uint64_t rtc_current_tick();

uint64_t cellRtcGetCurrentTick(HLE_ARGS); // r3 tick*
uint64_t cellRtcFormatRfc3339(HLE_ARGS);  // r3 text*, r4 tick*, r5 zone
uint64_t cellRtcFormatRfc2822(HLE_ARGS);
uint64_t cellRtcSetTick(HLE_ARGS); // r3 datetime*, r4 tick*
uint64_t cellRtcGetTick(HLE_ARGS); // r3 datetime*, r4 tick*
uint64_t cellRtcGetDayOfWeek(HLE_ARGS);
uint64_t cellRtcGetDaysInMonth(HLE_ARGS);
uint64_t cellRtcTickAddMonths(HLE_ARGS); // r3 out*, r4 in*, r5 amount
uint64_t cellRtcTickAddYears(HLE_ARGS);
uint64_t cellRtcConvertUtcToLocalTime(HLE_ARGS);
uint64_t cellRtcConvertLocalTimeToUtc(HLE_ARGS);
