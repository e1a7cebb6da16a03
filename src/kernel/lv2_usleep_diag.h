#pragma once
// Diagnostics of the guest's polling sleeps (system call 141): the first wait lines, the poll-site
// statistics of PS3_POLLTOP, the register view of PS3_WAIT_OBJ and the call chains of POLLSITE.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

void lv2_usleep_diag(const PpuContext* ctx, uint64_t us);
