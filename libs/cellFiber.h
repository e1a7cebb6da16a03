#pragma once
// cellFiber: cooperative PPU fibers of the thread that initialised the library. Each runs its guest
// entry on a guest stack of its own (from the guest heap) and a host fiber whose stack is reserved
// like a guest thread's; control always returns to the main fiber, there is no scheduler.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t FIBER_SLOTS = 64;
constexpr uint32_t FIBER_DEFAULT_STACK = 0x10000;
constexpr uint32_t FIBER_NAME_MAX = 31;

enum FiberState : uint32_t { FIBER_READY = 0, FIBER_RUNNING = 1, FIBER_SUSPENDED = 2, FIBER_EXITED = 3 };

enum FiberError : uint32_t {
    FIBER_EINVAL =
        0x80410802, // an invalid value: an id that names no fiber, a stack too small for its first frame
    FIBER_ENOSLOT = 0x80410803, // no free slot, or no guest or host stack for it
    FIBER_ENOTRUNNING = 0x80410805,
    FIBER_ERUNNING = 0x80410806,
    FIBER_ESTATE = 0x80410808, // the library or the fiber is in the wrong state
    FIBER_ENULL = 0x8041080A,
};

uint64_t cellFiberPpuInitialize(HLE_ARGS);
uint64_t cellFiberPpuFinalize(HLE_ARGS);
uint64_t cellFiberPpuAttributeInitialize(HLE_ARGS);  // r3 attribute
// r3 where the id goes, r4 entry descriptor, r5 argument, r6 attribute or 0.
uint64_t cellFiberPpuCreateFiber(HLE_ARGS);
uint64_t cellFiberPpuDeleteFiber(HLE_ARGS);  // r3 id
uint64_t cellFiberPpuSwitchFiber(HLE_ARGS);  // r3 id: 0 once something switches back
uint64_t cellFiberPpuYieldFiber(HLE_ARGS);
uint64_t cellFiberPpuSleep(HLE_ARGS);
uint64_t cellFiberPpuExitFiber(HLE_ARGS);
uint64_t cellFiberPpuGetCurrentFiber(HLE_ARGS);  // r3 where the id goes
uint64_t cellFiberPpuGetFiberState(HLE_ARGS);    // r3 id, r4 where the state goes
uint64_t cellFiberPpuWakeup(HLE_ARGS);           // r3 id
