#pragma once
// The guest's printf family, formatted natively from guest memory, and the SPU printf hooks.
#include <cstdint>
#include <string>

#include "src/core/calls/ppu_context.h"

constexpr uint32_t NID_SYS_PRINTF = 0x9F04F7AF;
constexpr uint32_t NID_SYS_VPRINTF = 0xFA7F693D;
constexpr uint32_t NID_SYS_SPRINTF = 0xA1F9EAFE;
constexpr uint32_t NID_SYS_VSPRINTF = 0x791B9219;
constexpr uint32_t NID_SYS_SNPRINTF = 0x06574237;
constexpr uint32_t NID_SYS_VSNPRINTF = 0x0618936B;
constexpr uint32_t NID_SYS_SPU_PRINTF_INITIALIZE = 0x45FE2FCE;
constexpr uint32_t NID_SYS_SPU_PRINTF_FINALIZE = 0xDD3B27AC;
constexpr uint32_t NID_SYS_SPU_PRINTF_ATTACH_GROUP = 0xDD0C1E09;
constexpr uint32_t NID_SYS_SPU_PRINTF_DETACH_GROUP = 0x5FDFB2FE;
constexpr uint32_t NID_SYS_SPU_PRINTF_ATTACH_THREAD = 0x1AE10B92;
constexpr uint32_t NID_SYS_SPU_PRINTF_DETACH_THREAD = 0xB3BBCF2A;

// An attach or detach call with no guest function set.
constexpr uint32_t SPU_PRINTF_NO_HOOK = 0x8001000F;
// The text of one conversion is cut to this many bytes.
constexpr uint32_t GUEST_FORMAT_CONVERSION_MAX = 511;
// Flags, width and precision of one conversion beyond this are dropped.
constexpr uint32_t GUEST_FORMAT_DIRECTIVE_SIZE = 64;

// One walk over a call's arguments: argument slots (r3 + k for k < 8, then the caller's stack at
// r1 + 48 + 8k), or a guest va_list when va_ptr is nonzero.
struct GuestVaReader {
    PpuContext* ctx;
    int32_t next_index;
    uint32_t va_ptr;
};

uint64_t guest_va_next(GuestVaReader* reader);

// Formats the zero-terminated guest format string at `format` (0: the empty text).
std::string guest_format(uint32_t format, GuestVaReader* reader);

void _sys_printf(PpuContext* ctx);
void _sys_vprintf(PpuContext* ctx);
void _sys_sprintf(PpuContext* ctx);
void _sys_vsprintf(PpuContext* ctx);
void _sys_snprintf(PpuContext* ctx);
void _sys_vsnprintf(PpuContext* ctx);
void _sys_spu_printf_initialize(PpuContext* ctx);
void _sys_spu_printf_finalize(PpuContext* ctx);
void _sys_spu_printf_attach_group(PpuContext* ctx);
void _sys_spu_printf_detach_group(PpuContext* ctx);
void _sys_spu_printf_attach_thread(PpuContext* ctx);
void _sys_spu_printf_detach_thread(PpuContext* ctx);

// Registers the twelve as context handlers.
void sys_printf_register();
