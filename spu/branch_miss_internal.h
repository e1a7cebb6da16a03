#pragma once
// The pieces of the branch-miss handler, each in a unit of its own.
#include <cstdint>

#include "spu/context.h"

constexpr uint32_t SPU_MISS_RUNTIME_CODE = 0x15000; // outside policy modules: loaded at run time
constexpr uint32_t SPU_MISS_REPORTED_MAX = 16;
constexpr uint32_t SPU_MICROSTEP_MAX = 4096;

// How a microstep walk ended.
enum SpuMicrostepEnd {
    SPU_MICROSTEP_TAKEN,     // a branch was taken: pc and next_fn are set
    SPU_MICROSTEP_HANDED,    // an instruction outside the set: the interpreter ran from it
    SPU_MICROSTEP_UNRESOLVED // a runaway, or the interpreter answered 0
};
// Walks the code from pc a few instructions at a time on the context.
SpuMicrostepEnd spu_microstep(SpuContext* ctx, uint32_t pc);

// Image rules before resolution and the counting switches.
void spu_miss_before_resolution(SpuContext* ctx, uint32_t pc);
// The image 2 rules for an unresolved target: true when one of them settled the miss, with the
// handler's result in *result.
bool spu_miss_image2(SpuContext* ctx, uint32_t pc, uint64_t* result);
// The one "branched into unlifted LS" block for each of the first sixteen targets.
void spu_miss_report_runtime_code(SpuContext* ctx, uint32_t pc, bool interpreting);
// The job-end lines of a branch to LS 0.
void spu_miss_job_end_lines(const SpuContext* ctx);
// The line and dumps of a target nothing resolves.
void spu_miss_unresolved_diagnostics(SpuContext* ctx, uint32_t pc);
// SPU_MICRO_DBG: the line before a microstep of a target in the code area.
void spu_miss_micro_dbg(const SpuContext* ctx, uint32_t pc);
