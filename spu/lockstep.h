#pragma once
// The lockstep scheduler (SPU_LOCKSTEP): while armed, only the context that holds the token runs;
// the holder passes it on after a quantum of steps, when it blocks in a channel wait or when its
// run ends. Each entry is one cached test while not armed.
#include <cstdint>

#include "spu/context.h"

constexpr int SPU_LOCKSTEP_SLOTS = 32;
constexpr uint64_t SPU_LOCKSTEP_QUANTUM_DEFAULT = 0x10000;

bool spu_lockstep_enabled();
void spu_lockstep_enter(SpuContext* ctx);
void spu_lockstep_leave(SpuContext* ctx);
void spu_lockstep_quantum(SpuContext* ctx);
void spu_lockstep_block(SpuContext* ctx);
void spu_lockstep_resume(SpuContext* ctx);
// Reads the switches again and empties the ring; only while no context is inside a run.
void spu_lockstep_rearm();
// The context that holds the token (null when none), and the contexts inside runs in the ring.
const SpuContext* spu_lockstep_holder();
int spu_lockstep_active();
