#pragma once
// The host's calendar: seconds since 1970 broken down as UTC or as local time, built back up, and
// the local zone's offset from UTC at a moment (daylight saving included).
#include <cstdint>
#include <ctime>

// False when the host cannot convert the time (out of its range).
bool host_utc_tm(int64_t seconds, std::tm* out);
bool host_local_tm(int64_t seconds, std::tm* out);
// The inverse of host_utc_tm, normalising the fields as timegm does.
int64_t host_timegm(std::tm* tm);
// Local time minus UTC at `seconds`, in seconds.
int64_t host_local_offset(int64_t seconds);
