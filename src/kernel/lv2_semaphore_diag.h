#pragma once
// The semaphore calls' log lines and diagnostic switches, each read once.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

void lv2_sem_diag_wait(const PpuContext* ctx, uint32_t id, uint64_t timeout);
void lv2_sem_diag_post(const PpuContext* ctx, uint32_t id, int32_t count);
// SEM_ERRDBG: a failed wait; returns `result`.
int64_t lv2_sem_wait_result(uint32_t id, int64_t result);
// SEM_BADID: an id outside the table, once per (id, caller) pair.
void lv2_sem_bad_id(const PpuContext* ctx, const char* operation, uint32_t id);
void lv2_sem_diag_overflow(uint32_t id, int32_t value, int32_t count, int32_t max);
void lv2_sem_diag_trywait_free(uint32_t id, int32_t value, int32_t max);
