/*
 * Defines the one handler table, whose entries start out null as static storage, and the default
 * handler that logs r11.
 */
#include "src/core/syscall/syscall_table.h"

#include <cstdio>

#include "src/core/calls/ppu_context.h"

Lv2SyscallTable lv2_syscall_table;

int64_t lv2_syscall_unimplemented(PpuContext* ctx, Lv2SyscallTable*) {
    auto number = static_cast<uint32_t>(ctx->gpr[11]);
    std::fprintf(stderr, "[LV2] unimplemented syscall %u (0x%X)\n", number, number);
    return lv2_error(CELL_ENOSYS);
}
