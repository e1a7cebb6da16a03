#pragma once
// Local-store watch and SPU diagnostics, as far as the driver reaches them.
#include "spu/context.h"

// Counts a hooked step in the PC histogram.
void spu_pc_histogram_step(SpuContext* ctx);
// True when a branch-trace switch routes every dispatch through the branch-miss handler.
bool spu_branch_trace_on();
