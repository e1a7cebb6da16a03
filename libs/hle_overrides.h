#pragma once
// The runtime's own context handlers of library functions, registered at boot by
// hle_register_runtime_overrides, and the guest scratch memory they take their records from.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

constexpr uint32_t HLE_SCRATCH_BASE = 0x0F800000;

// Boot step, after the generated table: registers the runtime's own context handlers.
void hle_register_runtime_overrides();
constexpr uint32_t NID_CELL_GCM_INIT_BODY = 0x15BAE46B;
constexpr uint32_t NID_SYS_SPU_IMAGE_IMPORT = 0xEBE5F72F;
constexpr uint32_t NID_SYS_SPU_IMAGE_CLOSE = 0xE0DA8EFD;

// Bump allocation of guest scratch memory, never returned: the cursor rounded up to `alignment`
// (at least 16), then `size` rounded up to 16. 0 when the allocation would pass the end of the
// 32-bit guest space.
uint32_t hle_scratch_alloc(uint32_t size, uint32_t alignment);

// r3 context-pointer address, r4 command size, r5 IO size, r6 IO address: sets up the GCM context
// in scratch memory; r3 = 0.
void _cellGcmInitBody(PpuContext* ctx);

// r3 descriptor, r4 SPU ELF, r5 import type: type 0 imports a kernel image, type 1 describes a
// user image by a segment array in the guest heap; r3 = 0 or the error.
void sys_spu_image_import(PpuContext* ctx);
// r3 descriptor: closes a kernel image, or releases a user image's segment array; r3 = 0 or the error.
void sys_spu_image_close(PpuContext* ctx);
