#include "host/coarse_clock.h"

#include <windows.h>

namespace {

constexpr int64_t kLongestTickMs = 16; // the system tick is at most 15.625 ms

} // namespace

int64_t host_coarse_ms() {
    return static_cast<int64_t>(GetTickCount64());
}

int64_t host_coarse_lag_ms() {
    return 2 * kLongestTickMs + 1;
}
