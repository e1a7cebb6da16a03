#pragma once
// The task-thread rules of image 22: its task context (full, minimal, or the taskset policy module
// run in its place), its decode-context dump, and its retries and wake after the run.
#include <cstdint>

#include "spu/context.h"

constexpr int32_t SPURS_IMAGE22 = 22;

// Before the run, in place of the other images' steps. True when the rule ran the policy module
// instead of the task: the thread then ends without starting the next task.
bool spurs_image22_before_run(uint8_t* ls, uint32_t argument);
// After the run: the retries until the task's work arrives (WYLO_CRI_RESUME) and the event-flag wake.
void spurs_image22_after_run(SpuLiftedFn entry, const uint8_t* elf, uint32_t size, uint8_t* ls,
                             uint32_t argument, const uint32_t* words);

// The taskset policy module's entry where no translation of it is built: says so.
uint64_t tsp_spu_func_00000A00(SpuContext* ctx);
