#pragma once
// The runtime's own context handlers of library functions, registered at boot by
// hle_register_runtime_overrides, and the guest scratch memory they take their records from.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

// Scratch memory grows from here up to the main thread's stack; TLS blocks grow from their base up
// to the scratch memory.
constexpr uint32_t HLE_SCRATCH_BASE = 0x0F800000;
constexpr uint32_t HLE_SCRATCH_END = 0x0FE00000;
constexpr uint32_t HLE_TLS_BASE = 0x0E000000;
constexpr uint32_t HLE_TLS_END = HLE_SCRATCH_BASE;
// The thread pointer sits this far into its block.
constexpr uint32_t HLE_TLS_TP_OFFSET = 0x7000;
// What a thread with no guest id reports as its id.
constexpr uint32_t HLE_NO_THREAD_ID = 0x7FFFFFFE;

constexpr uint32_t NID_CELL_GCM_INIT_BODY = 0x15BAE46B;
constexpr uint32_t NID_CELL_PAD_GET_DATA = 0x8B72CDA1;

// Boot step, after the generated table: registers the runtime's own context handlers.
void hle_register_runtime_overrides();
constexpr uint32_t NID_SYS_SPU_IMAGE_IMPORT = 0xEBE5F72F;
constexpr uint32_t NID_SYS_SPU_IMAGE_CLOSE = 0xE0DA8EFD;

// Bump allocation of guest scratch memory, never returned: the cursor rounded up to `alignment`
// (at least 16), then `size` rounded up to 16. 0, after one report line, when the allocation would
// reach the main thread's stack.
uint32_t hle_scratch_alloc(uint32_t size, uint32_t alignment);

// The guest thread id of a context, HLE_NO_THREAD_ID when it has none.
uint32_t hle_guest_tid(const PpuContext* ctx);

// r3 = 0, nothing else: the answer of library functions that need do nothing.
void hle_ok_stub(PpuContext* ctx);

// r3 context-pointer address, r4 command size, r5 IO size, r6 IO address: sets up the GCM context
// in scratch memory; r3 = 0.
void _cellGcmInitBody(PpuContext* ctx);
// Whatever handler is live for cellPadGetData answers, with the caller's registers.
void cellPadGetRawData(PpuContext* ctx);
// r4 image, r5 image size, r6 memory size: copies the TLS image into the next block, clears the
// rest and points r13 into it. ENOMEM when the block would reach the scratch memory, EINVAL for an
// image larger than its memory, EFAULT for an image past the guest space; r13 is then unchanged.
void sys_initialize_tls(PpuContext* ctx);
// Microseconds since the first call.
void sys_time_get_system_time(PpuContext* ctx);
// r3 = 1 for an address in the stack region 0x0E000000 to 0x0FFFFFFF.
void sys_process_is_stack(PpuContext* ctx);
// r3 = where the caller's 64-bit id goes (0: nowhere).
void sys_ppu_thread_get_id(PpuContext* ctx);
void sys_ppu_thread_create(PpuContext* ctx);
void sys_ppu_thread_exit(PpuContext* ctx);
void _cellSpursWorkloadAttributeInitialize(PpuContext* ctx);
void cellSpursWorkloadAttributeInitialize(PpuContext* ctx);
// r3 size, r4 flags, r5 where the id goes: the next memory id, its size recorded for mapping.
void sys_mmapper_allocate_memory(PpuContext* ctx);
// r3 size, r4 container, r5 flags, r6 where the id goes.
void sys_mmapper_allocate_memory_from_container(PpuContext* ctx);

// r3 descriptor, r4 SPU ELF, r5 import type: type 0 imports a kernel image, type 1 describes a
// user image by a segment array in the guest heap; r3 = 0 or the error.
void sys_spu_image_import(PpuContext* ctx);
// r3 descriptor: closes a kernel image, or releases a user image's segment array; r3 = 0 or the error.
void sys_spu_image_close(PpuContext* ctx);
