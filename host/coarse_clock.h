#pragma once
// A monotonic clock that is cheap to read and only as fine as the system's tick (1 to 16 ms): for
// freshness tests of tens of milliseconds on paths that cannot pay for the precise counter.
#include <cstdint>

int64_t host_coarse_ms();
