#pragma once
// System calls and system-library calls as translated code makes them.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/syscall/lv2_syscall_entry.h"
#include "title/game/guest_abi.h"

namespace title {

// The NID of a library function the title imports by name.
inline uint32_t nid_of(const char* name) { return lv2_nid_from_name(name); }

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
    SC_PPU_THREAD_EXIT = 41,
    SC_PPU_THREAD_YIELD = 43,
    SC_PPU_THREAD_JOIN = 44,
    SC_PPU_THREAD_CREATE = 52,
    SC_PPU_THREAD_START = 53,
    SC_TIMER_CREATE = 70,
    SC_TIMER_DESTROY = 71,
    SC_TIMER_START = 73,
    SC_TIMER_STOP = 74,
    SC_TIMER_CONNECT_QUEUE = 75,
    SC_INTR_THREAD_ESTABLISH = 84,
    SC_INTR_THREAD_DISESTABLISH = 89,
    SC_SEMAPHORE_CREATE = 90,
    SC_SEMAPHORE_DESTROY = 91,
    SC_SEMAPHORE_WAIT = 92,
    SC_SEMAPHORE_TRYWAIT = 93,
    SC_SEMAPHORE_POST = 94,
    SC_EVENT_QUEUE_CREATE = 128,
    SC_EVENT_QUEUE_DESTROY = 129,
    SC_EVENT_QUEUE_RECEIVE = 130,
    SC_EVENT_QUEUE_TRY_RECEIVE = 131,
    SC_EVENT_PORT_CREATE = 134,
    SC_EVENT_PORT_DESTROY = 135,
    SC_EVENT_PORT_CONNECT = 136,
    SC_EVENT_PORT_SEND = 138,
    SC_TIMER_USLEEP = 141,
    SC_RAW_SPU_CREATE_INTR_TAG = 150,
    SC_SPU_IMAGE_OPEN = 156,
    SC_RAW_SPU_SET_INT_MASK = 151,
    SC_RAW_SPU_SET_INT_STAT = 153,
    SC_RAW_SPU_GET_INT_STAT = 154,
    SC_RAW_SPU_CREATE = 160,
    SC_RAW_SPU_DESTROY = 161,
    SC_RAW_SPU_READ_PUINT_MB = 163,
    SC_SPU_THREAD_GET_EXIT_STATUS = 165,
    SC_SPU_GROUP_CREATE = 170,
    SC_SPU_GROUP_DESTROY = 171,
    SC_SPU_THREAD_INITIALIZE = 172,
    SC_SPU_GROUP_START = 173,
    SC_SPU_GROUP_TERMINATE = 177,
    SC_SPU_GROUP_JOIN = 178,
    SC_SPU_THREAD_WRITE_LS = 181,
    SC_SPU_THREAD_READ_LS = 182,
    SC_SPU_THREAD_WRITE_SNR = 184,
    SC_SPU_THREAD_WRITE_MB = 190,
    SC_SPU_GROUP_CONNECT_ALL = 251,
    SC_VM_MEMORY_MAP = 300,
    SC_VM_UNMAP = 301,
    SC_MEMORY_CONTAINER_CREATE = 324,
    SC_MEMORY_CONTAINER_DESTROY = 325,
    SC_MEMORY_CONTAINER_SIZE = 343,
    SC_MEMORY_ALLOCATE = 348,
    SC_MEMORY_FREE = 349,
    SC_MEMORY_ALLOCATE_FROM_CONTAINER = 350,
    SC_TIME_GET_CURRENT = 145,
    SC_TTY_WRITE = 403,
};

// `sc` with the number in r11 and `count` arguments in r3 onwards; answers r3.
inline uint64_t system_call_n(PpuContext* ctx, uint32_t number, const uint64_t* args, size_t count) {
    ctx->gpr[11] = number;
    for (size_t i = 0; i < count; i++) ctx->gpr[3 + i] = args[i];
    lv2_syscall(ctx);
    return ctx->gpr[3];
}
inline uint64_t system_call(PpuContext* ctx, uint32_t number, std::initializer_list<uint64_t> args = {}) {
    return system_call_n(ctx, number, args.begin(), args.size());
}

// A kernel call's result as the guest tests it: 0 or a 32-bit error code.
inline uint32_t kernel_result(uint64_t r3) { return static_cast<uint32_t>(r3); }

// An import stub's call: r3.. hold the arguments; answers r3.
inline uint64_t library_call(PpuContext* ctx, uint32_t nid, uint64_t a3 = 0) {
    ctx->gpr[3] = a3;
    ps3_hle_call(nid, ctx);
    return ctx->gpr[3];
}
inline uint64_t library_call(PpuContext* ctx, uint32_t nid, std::initializer_list<uint64_t> args) {
    for (size_t i = 0; i < args.size(); i++) ctx->gpr[3 + i] = args.begin()[i];
    ps3_hle_call(nid, ctx);
    return ctx->gpr[3];
}

// Creates a kernel object whose id comes back at `out`; answers that id.
inline uint32_t create(PpuContext* ctx, uint32_t number, uint32_t out, std::initializer_list<uint64_t> rest) {
    uint64_t args[8] = {out};
    for (size_t i = 0; i < rest.size() && i < 7; i++) args[1 + i] = rest.begin()[i];
    system_call_n(ctx, number, args, 1 + rest.size());
    return vm_read32(out);
}

// The console's clock in microseconds; the calling thread's stack takes the system call's result.
uint64_t now_us(PpuContext* ctx);

// Polls `done` until it holds or `bound_us` has passed; answers whether it came true. The first
// rounds only yield, so work the SPUs finish at once costs no sleep; a longer wait sleeps between
// polls rather than holding a host core.
constexpr uint32_t kPollYields = 16;
constexpr uint32_t kPollSleepUs = 50;
template <typename Done> bool poll_until(PpuContext* ctx, Done done, uint64_t bound_us) {
    const uint64_t since = now_us(ctx);
    for (uint32_t round = 0; !done(); round++) {
        if (now_us(ctx) - since > bound_us) return done();
        if (round < kPollYields)
            system_call(ctx, SC_PPU_THREAD_YIELD);
        else
            system_call(ctx, SC_TIMER_USLEEP, {kPollSleepUs});
    }
    return true;
}

// Writes `text` to the console through the tty system call.
void console_print(PpuContext* ctx, const char* text);
// The same through the diagnostics' own buffer, for lines that follow host-side bookkeeping rather
// than the game's state: what they leave in guest memory a restore must not see.
void console_print_diag(PpuContext* ctx, const char* text);

} // namespace title
