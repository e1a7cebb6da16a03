#pragma once
// The interpreter's diagnostics: all off unless switched on by the environment, and none changes
// what the SPU program computes.
#include <cstdint>

#include "spu/context.h"

// Switches, read once per process.
struct SpuInterpSwitches {
    int trace;           // WYLO_SPU_TRACE: a budget; the pc ring and its reports
    uint64_t step_cap;   // SPU_STEPCAP
    int gate1;           // WYLO_CRI_GATE1TRACE: a budget
    bool hist;           // SPU_INTERP_HIST
    bool trace_interp;   // SPU_TRACE_INTERP
    int rejoin;          // SPU_REJOIN_DBG: a budget
    int xfer;            // SPU_INTERP_XFER_LOG: a budget
    bool any_step;       // any switch with work at every step
};
const SpuInterpSwitches& spu_interp_switches();

constexpr int SPU_INTERP_RING = 64;

// The last program counters of one run.
struct SpuInterpRing {
    uint32_t pc[SPU_INTERP_RING];
    uint64_t count;
    int fill;
};

// Per step, before the instruction: the ring, the watch window, the pc trace and the histogram.
// True when the step cap ends the run.
bool spu_interp_diag_step(SpuContext* ctx, SpuInterpRing* ring, uint64_t steps);
// After the instruction `word` ran at `pc`.
void spu_interp_diag_oracle(SpuContext* ctx, uint32_t pc, uint32_t word);
// A run that rejoined translated code at ctx->pc after `steps` steps from `entry`.
void spu_interp_diag_rejoin(SpuContext* ctx, uint32_t entry, uint64_t steps);
// A run that left stopped or halted.
void spu_interp_diag_halt(SpuContext* ctx, const SpuInterpRing* ring, uint64_t steps);

// A hand-over between interpreted and translated code ("call" or "rejoin").
void spu_interp_xfer_log(SpuContext* ctx, const char* kind, uint32_t from, uint32_t to);
// Interpreted calls; a halt instruction prints the last 32 while SPU_CALLTRACE is set.
void spu_calltrace_note(uint32_t from, uint32_t to);
void spu_calltrace_dump(uint32_t halt_pc);
// The report of a word that decodes to no instruction.
void spu_interp_diag_undecodable(SpuContext* ctx, uint32_t kind, uint32_t word);
// Arms the instruction trace of `ctx` for `lines` lines (the MFC's local-store dump does).
void spu_interp_oracle_arm(const SpuContext* ctx, int32_t lines);
