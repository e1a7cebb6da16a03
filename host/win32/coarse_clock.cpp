#include "host/coarse_clock.h"

#include <windows.h>

int64_t host_coarse_ms() {
    return static_cast<int64_t>(GetTickCount64());
}
