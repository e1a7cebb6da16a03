#pragma once
// State the scheduling units share inside the layer: the settings, the counter frequency and the
// calling thread's own fields.
#include <atomic>
#include <cstdint>

#include "src/core/sched/sched_config.h"

constexpr uint16_t SCHED_TAG_ROLE = 0x100;

// Written once by sched_init_once, read without locks afterwards.
extern SchedConfig sched_config;
// The sleep mode may switch from spin to timer once, when power saving switches on later.
extern std::atomic<int> sched_subms_mode;
int64_t sched_qpc_frequency();
const char* sched_getenv(const char* name);

struct SchedThreadState {
    uint16_t trace_tag;
    uint32_t wait_counted;
    int32_t callback_depth;
};
extern constinit thread_local SchedThreadState sched_thread;
