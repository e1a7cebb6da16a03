#pragma once
// The SPU execution driver: runs a context's translated code on the calling host thread, makes its
// computed transfers, keeps the host stack flat across chains of them, bounds nested translated
// calls and ends or restarts the SPU from any depth.
#include <cstdint>

#include "spu/context.h"
#include "spu/jump.h"

constexpr uint32_t SPU_HOST_DEPTH_DEFAULT = 2000;

// An interrupt-taking frame of spu_drain_call: where an interrupt return from deeper translated
// calls resumes.
struct SpuIrqFrame {
    SpuJumpBuffer jump;
    SpuIrqFrame* prev;
    uint32_t host_depth;
    int32_t image_id;
};

// Runs `ctx` from `entry` (spu_indirect_branch: from its pc) until it finishes. True when a stop
// or halt ended the run, false when the entry and every pending step returned.
bool spu_exec_run(SpuLiftedFn entry, SpuContext* ctx);
// Restarts the run at pc; outside a driver, halts the context with a message.
void spu_nonlocal_return(SpuContext* ctx);
void spu_host_depth_check(SpuContext* ctx);
bool spu_tailret_enabled();
// 1 while the calling thread is inside spu_exec_run.
int spu_driver_active();
// Leaves to the thread's innermost driver with SPU_JUMP_END, as a stop or halt that ends the run.
[[noreturn]] void spu_driver_end();
