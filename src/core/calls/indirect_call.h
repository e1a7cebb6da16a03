#pragma once
// Guest indirect branches: the target is the low 32 bits of ctr (or a one-shot target).
#include <atomic>
#include <cstdint>

#include "host/export.h"
#include "src/core/calls/ppu_context.h"

extern "C" QVRA_EXPORT void ps3_indirect_call(PpuContext* ctx);

// Calls `target` on `ctx` without consulting the indirect-call hook for this one call.
void ppu_indirect_call_to(PpuContext* ctx, uint32_t target);

// Installed by the rollback set-up; non-zero when it handled the call itself. Atomic: the set-up
// puts it in and takes it out while guest threads call.
using PpuIcallHook = int32_t (*)(PpuContext* ctx, uint32_t target);
extern std::atomic<PpuIcallHook> ppu_icall_hook;

constexpr int32_t PPU_ICALL_DEPTH_CAP = 4000;
