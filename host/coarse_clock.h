#pragma once
// A monotonic clock that is cheap to read and only as fine as the system's tick (1 to 16 ms): for
// freshness tests of tens of milliseconds on paths that cannot pay for the precise counter.
#include <cstdint>

int64_t host_coarse_ms();
// The most host_coarse_ms() trails the precise counter, in whole milliseconds and with room to
// spare (a few of the system's ticks, plus the millisecond it rounds down): a span the coarse clock
// shows as d ms is shorter than d + host_coarse_lag_ms() ms.
int64_t host_coarse_lag_ms();
