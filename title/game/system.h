#pragma once
// System calls and system-library calls as translated code makes them.
#include <cstdint>

#include "src/core/hle_dispatch.h"
#include "src/core/lv2_syscall_entry.h"
#include "title/game/guest_abi.h"

namespace title {

// NIDs of the library functions the title imports.
enum Nid : uint32_t {
    NID_sys_process_exit = 0xE6F2C1E7,
    NID_sys_process_getpid = 0x75ACD353,
    NID_cellSysmoduleLoadModule = 0x32267A31,
};

enum Syscall : uint32_t {
    SC_PROCESS_GETPID = 1,
    SC_PROCESS_EXIT = 3,
    SC_GET_SDK_VERSION = 25,
    SC_TTY_WRITE = 403,
};

// `sc` with the number in r11 and the arguments in r3 onwards; answers r3.
inline uint64_t system_call(PpuContext* ctx, uint32_t number, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0,
                            uint64_t a6 = 0) {
    ctx->gpr[11] = number;
    ctx->gpr[3] = a3;
    ctx->gpr[4] = a4;
    ctx->gpr[5] = a5;
    ctx->gpr[6] = a6;
    lv2_syscall(ctx);
    return ctx->gpr[3];
}

// An import stub's call: r3.. hold the arguments; answers r3.
inline uint64_t library_call(PpuContext* ctx, uint32_t nid, uint64_t a3 = 0) {
    ctx->gpr[3] = a3;
    ps3_hle_call(nid, ctx);
    return ctx->gpr[3];
}

// Writes `text` to the console through the tty system call.
void console_print(PpuContext* ctx, const char* text);

} // namespace title
