#pragma once
// The runtime's own context handlers of library functions, registered at boot by
// hle_register_runtime_overrides (declared with the boot steps), and the guest scratch memory they
// take their records from.
#include <cstdint>

#include "src/core/ppu_context.h"

constexpr uint32_t HLE_SCRATCH_BASE = 0x0F800000;
constexpr uint32_t NID_CELL_GCM_INIT_BODY = 0x15BAE46B;

// Bump allocation of guest scratch memory, never returned: the cursor rounded up to `alignment`
// (at least 16), then `size` rounded up to 16. 0 when the allocation would pass the end of the
// 32-bit guest space.
uint32_t hle_scratch_alloc(uint32_t size, uint32_t alignment);

// r3 context-pointer address, r4 command size, r5 IO size, r6 IO address: sets up the GCM context
// in scratch memory; r3 = 0.
void _cellGcmInitBody(PpuContext* ctx);
