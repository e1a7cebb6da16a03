/*
 * Converts between Unix seconds and calendar fields through the C library's reentrant calls.
 */
#include "host/calendar.h"

bool host_utc_tm(int64_t seconds, std::tm* out) {
    std::time_t t = static_cast<std::time_t>(seconds);
    return gmtime_r(&t, out) != nullptr;
}

bool host_local_tm(int64_t seconds, std::tm* out) {
    std::time_t t = static_cast<std::time_t>(seconds);
    return localtime_r(&t, out) != nullptr;
}

int64_t host_timegm(std::tm* tm) {
    return static_cast<int64_t>(timegm(tm));
}

// Seconds east of UTC, so UTC+1 gives 3600; a failed conversion gives 0.
int64_t host_local_offset(int64_t seconds) {
    std::tm local{};
    return host_local_tm(seconds, &local) ? local.tm_gmtoff : 0;
}
