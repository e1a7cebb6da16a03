#pragma once
// Local-store watch and SPU diagnostics, as far as the driver reaches them.
#include "spu/context.h"

// Reads the local-store diagnostic switches into g_spu_ls_dbg and g_spu_ls_watch_n. Runs among the
// program's static initialisers, before the game library is bound.
void spu_ls_watch_read_switches();
// Counts a hooked step in the PC histogram.
void spu_pc_histogram_step(SpuContext* ctx);
// True when a branch-trace switch routes every dispatch through the branch-miss handler.
bool spu_branch_trace_on();
