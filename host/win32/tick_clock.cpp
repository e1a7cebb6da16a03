/*
 * Reads the performance counter and its frequency, with 1 in place of a zero frequency so that
 * callers can divide by it.
 */
#include "host/tick_clock.h"

#include <windows.h>

int64_t host_ticks_frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart ? f.QuadPart : 1;
}

int64_t host_ticks_read() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}
