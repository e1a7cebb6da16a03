#pragma once
// The job loader's diagnostic dumps (SPURS_JOB_DESCDUMP, SPURS_JOB_DUMP): off unless switched on.
#include <cstdint>

#include "spu/context.h"

void spurs_job_diag_before(uint32_t desc, uint32_t desc_size);
void spurs_job_diag_after(const SpuContext* ctx, uint32_t desc);
