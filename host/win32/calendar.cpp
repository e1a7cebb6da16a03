#include "host/calendar.h"

bool host_utc_tm(int64_t seconds, std::tm* out) {
    __time64_t t = seconds;
    return _gmtime64_s(out, &t) == 0;
}

bool host_local_tm(int64_t seconds, std::tm* out) {
    __time64_t t = seconds;
    return _localtime64_s(out, &t) == 0;
}

int64_t host_timegm(std::tm* tm) {
    return static_cast<int64_t>(_mkgmtime64(tm));
}

// The local calendar read back as if it were UTC: the difference is the zone's offset then.
int64_t host_local_offset(int64_t seconds) {
    std::tm local{};
    if (!host_local_tm(seconds, &local)) return 0;
    local.tm_isdst = 0;
    return host_timegm(&local) - seconds;
}
