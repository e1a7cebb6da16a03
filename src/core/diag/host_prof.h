#pragma once
// The host profiler (PS3_HOST_PROF): during a time window, where the runtime's host threads spend
// their time, written to a text file: counts per (thread, place, two nearest callers in this
// program) or, in stack mode, every sampled stack.
#include <cstdint>

struct HostProfSettings {
    int from_s, to_s;   // window after the thread starts
    int depth;          // frames per stack record; 0 for flat mode
    uint32_t period_us;
    const char* who;    // null: every thread
};
HostProfSettings host_prof_settings();
void host_prof_thread(void* path);
