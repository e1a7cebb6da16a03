// The process system calls, the tty read, and the single entries that belong to no family.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/process.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/env.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/libs_slots.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_syscall.h"

namespace {

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// These calls store straight into guest memory, past the coherency steps; an address that wraps to
// 0 is skipped.
void store_u32(uint64_t where, uint32_t value) {
    if (lo32(where)) vm_store_raw<uint32_t>(lo32(where), value);
}

void clear_bytes(uint64_t where, size_t len) {
    if (lo32(where)) std::memset(vm_base + lo32(where), 0, len);
}

int64_t getpid_call(PpuContext*, Lv2SyscallTable*) {
    return SYS_PROCESS_ID;
}

int64_t exit_call(PpuContext* ctx, Lv2SyscallTable*) {
    int32_t code = static_cast<int32_t>(ctx->gpr[3]);
    if (auto fn = kernel_libs_slots.process_exit) fn(code);
    host_exit(code);
}

// r3 guest address, r4 flags (1 to 3): may a lock-line reservation be taken there?
int64_t lock_line_address_check(PpuContext* ctx, Lv2SyscallTable*) {
    static const uint32_t kByTopNibble[16] = {
        CELL_EINVAL, CELL_EINVAL, CELL_EINVAL, CELL_EINVAL, 0, CELL_EINVAL, CELL_EPERM,  CELL_EINVAL,
        CELL_EINVAL, CELL_EINVAL, CELL_EINVAL, CELL_EINVAL, 0, CELL_EPERM,  CELL_EINVAL, CELL_EINVAL,
    };
    uint64_t flags = ctx->gpr[4];
    if (flags < 1 || flags > 3) return lv2_error(CELL_EINVAL);
    uint32_t a = lo32(ctx->gpr[3]);
    if (a >= 0x00010000 && a <= 0x1000FFFF) return 0;
    return lv2_error(kByTopNibble[a >> 28]);
}

uint32_t sdk_version() {
    static const uint32_t version = [] {
        const char* v = env_get("PS3_SDK_VERSION");
        if (env_rule_holds(v, ENV_SET_NONEMPTY)) return static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        return ppu_elf.sdk_version ? ppu_elf.sdk_version : PPU_DEFAULT_SDK_VERSION;
    }();
    return version;
}

// r4 where the version goes.
int64_t sdk_version_call(PpuContext* ctx, Lv2SyscallTable*) {
    if (!ctx->gpr[4]) return lv2_error(CELL_EFAULT);
    store_u32(ctx->gpr[4], sdk_version());
    return 0;
}

// r6 where the count read goes: the console has no input.
int64_t tty_read(PpuContext* ctx, Lv2SyscallTable*) {
    store_u32(ctx->gpr[6], 0);
    return 0;
}

// r4, r5, r6: three 8-byte records to clear.
int64_t clear_three_and_wait(PpuContext* ctx, Lv2SyscallTable*) {
    for (int r = 4; r <= 6; r++)
        clear_bytes(ctx->gpr[r], 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

// r3: a 16-byte record to clear.
int64_t clear_sixteen(PpuContext* ctx, Lv2SyscallTable*) {
    clear_bytes(ctx->gpr[3], 16);
    return 0;
}

int64_t answer_zero(PpuContext*, Lv2SyscallTable*) {
    return 0;
}

} // namespace

void lv2_register_process(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_PROCESS_GETPID, getpid_call},
        {SYS_PROCESS_EXIT, exit_call},
        {SYS_PROCESS_GET_SDK_VERSION, sdk_version_call},
        {SYS_PROCESS_LOCK_LINE_CHECK, lock_line_address_check},
    };
    lv2_register_entries(t, kEntries);
}

// The tty write is the entry's own (SYS_TTY_WRITE and SYS_TTY_WRITE_ALSO never reach the table).
void lv2_register_single_entries(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_TTY_READ, tty_read},
        {SYS_CLEAR_SIXTEEN, clear_sixteen},
        {SYS_CLEAR_THREE_AND_WAIT, clear_three_and_wait},
    };
    lv2_register_entries(t, kEntries);
    for (int n : {174, 175, 176, 192})
        t->entry[n] = answer_zero;
}
