/*
 * Sets hardware data watchpoints on a thread through its debug registers and later maps a
 * single-step fault to the slot that fired. Arming suspends the thread, edits its context and
 * resumes it. The number armed is one process-wide count, which the fault side uses to turn down
 * slots beyond it.
 */
#include "host/watchpoint.h"

#include <windows.h>

#include <atomic>

#include "host/fault.h"

namespace {

// A four-byte watchpoint needs an aligned address: 0x1006 becomes 0x1004, covering 0x1004 to
// 0x1007.
constexpr uintptr_t kWordMask = ~uintptr_t{3};
constexpr DWORD kFourBytes = 3, kWrite = 1, kReadWrite = 3;
std::atomic<int> g_count{0};

} // namespace

int host_watch_arm(uint64_t thread, const uintptr_t* addresses, int count, bool reads, const char** why) {
    if (count > HOST_WATCH_SLOTS) count = HOST_WATCH_SLOTS;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE,
                          static_cast<DWORD>(thread));
    if (!t) {
        if (why) *why = "the thread cannot be opened";
        return 1;
    }
    int code = 0;
    if (SuspendThread(t) == static_cast<DWORD>(-1)) {
        code = 1;
    } else {
        CONTEXT ctx{};
        ctx.ContextFlags = CONTEXT_DEBUG_REGISTERS;
        if (!GetThreadContext(t, &ctx)) {
            code = 2;
        } else {
            DWORD64* dr[HOST_WATCH_SLOTS] = {&ctx.Dr0, &ctx.Dr1, &ctx.Dr2, &ctx.Dr3};
            for (int i = 0; i < count; i++) {
                *dr[i] = addresses[i] & kWordMask;
                // Slot i is enabled by bit 2i, and its type and length are the four bits from 16 +
                // 4i. For slot 1 these are bit 2 and bits 20 to 23; a write watch puts binary 1101
                // there.
                ctx.Dr7 |= DWORD64{1} << (2 * i);
                ctx.Dr7 &= ~(DWORD64{0xF} << (16 + 4 * i));
                ctx.Dr7 |= DWORD64{reads ? kReadWrite : kWrite} << (16 + 4 * i);
                ctx.Dr7 |= DWORD64{kFourBytes} << (18 + 4 * i);
            }
            if (!SetThreadContext(t, &ctx)) code = 3;
        }
        ResumeThread(t);
    }
    CloseHandle(t);
    if (code == 0) g_count.store(count);
    if (why)
        *why = code == 0   ? "ok"
               : code == 1 ? "the thread cannot be suspended"
               : code == 2 ? "its debug registers cannot be read"
                           : "its debug registers cannot be written";
    return code;
}

int host_watch_slot_of(const HostFault* fault) {
    if (fault->kind != HOST_FAULT_BREAKPOINT || fault->code != EXCEPTION_SINGLE_STEP) return -1;
    auto* ctx = static_cast<CONTEXT*>(fault->platform_context);
    int slot = -1;
    for (int i = HOST_WATCH_SLOTS - 1; i >= 0; i--)
        if (ctx->Dr6 & (DWORD64{1} << i)) {
            slot = i;
            break;
        }
    if (slot < 0 || slot >= g_count.load()) return -1;
    // The processor does not clear these status bits itself, so a hit left here could be reported
    // again at a later single step.
    ctx->Dr6 = 0;
    return slot;
}
