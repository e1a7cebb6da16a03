#pragma once
// The SPU interpreter: runs the SPU code that has no translated function, one instruction at a
// time, and hands control back as soon as the program counter reaches translated code.
#include <cstdint>

#include "spu/context.h"

// What a run's end means, by the context's status: running (rejoin) returns the program counter
// (or SPU_INTERP_STEP_CAP); stopped or halted return the stop code.
constexpr uint32_t SPU_INTERP_STEP_CAP = 0x2000;
constexpr uint32_t SPU_STOP_HALT = 0x1000;
constexpr uint32_t SPU_STOP_STOPD = 0x3FFF;
constexpr uint32_t SPU_STOP_RECEIVE_EVENT = 0x110;

// Executes the instruction at the context's pc. 0: go on; 1: the context stopped or halted.
int spu_interp(SpuContext* ctx);
// Runs from `entry` until a rejoin of translated code (or `stop_pc` when not 0), a stop or a halt.
uint32_t spu_interp_run(SpuContext* ctx, uint32_t entry, uint32_t stop_pc);
inline uint32_t spu_interp_enter(SpuContext* ctx, uint32_t entry) { return spu_interp_run(ctx, entry, 0); }

// The calling thread's current interpreted pc, and the steps of its last run.
uint32_t spu_interp_current_pc();
uint64_t spu_interp_last_steps();
