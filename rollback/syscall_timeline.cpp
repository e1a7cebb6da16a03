/*
 * Puts a timing wrapper around system-call handlers by swapping table entries for stubs that lead
 * to rb_sctrace_syscall. That function always runs the saved handler and logs the call only while
 * a window is open. The begin and end calls share the window's start time and line count with it
 * through g_tl.
 */
#include "rollback/syscall_timeline.h"

#include <atomic>
#include <chrono>

#include "rollback/syscall_stubs.h"
#include "src/platform/guest_diag.h"
#include "src/platform/rb_log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timeline {
    bool installed = false;
    Lv2SyscallHandler saved[LV2_SYSCALL_COUNT] = {};
    // Atomic because calls from other guest threads read it too.
    std::atomic<uint32_t> open{0};
    // Changed by the main guest thread only.
    Clock::time_point start;
    uint32_t logged = 0;
};
Timeline g_tl;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

using Stubs = RbSyscallStubs<rb_sctrace_syscall>;

} // namespace

void rb_sctrace_install(Lv2SyscallTable* table) {
    Timeline& t = g_tl;
    if (t.installed) return;
    t.installed = true;
    for (int n = 0; n < LV2_SYSCALL_COUNT; n++) {
        t.saved[n] = table->entry[n];
        // The entry is saved before it is replaced. Entries without a handler are saved as well,
        // so uninstalling can restore the whole table.
        if (rb_syscall_has_handler(table->entry[n])) table->entry[n] = Stubs::table[n];
    }
    rb_log("syscall timeline tracer installed (%d entries)", LV2_SYSCALL_COUNT);
}

bool rb_sctrace_installed() {
    return g_tl.installed;
}

void rb_sctrace_uninstall(Lv2SyscallTable* table) {
    Timeline& t = g_tl;
    if (!t.installed) return;
    for (int n = 0; n < LV2_SYSCALL_COUNT; n++)
        table->entry[n] = t.saved[n];
    t.installed = false;
    t.open.store(0);
}

int rb_sctrace_begin(const char* label) {
    Timeline& t = g_tl;
    t.start = Clock::now();
    t.logged = 0;
    rb_log_line("T --- %s ---", label);
    return static_cast<int>(t.open.exchange(1));
}

void rb_sctrace_end(const char* label) {
    Timeline& t = g_tl;
    if (!t.open.load()) return;
    Clock::time_point now = Clock::now();
    t.open.store(0);
    rb_log_line("T --- %s end at %.3f ms, %d syscalls ---", label, ms_between(t.start, now),
                static_cast<int>(t.logged));
}

int64_t rb_sctrace_syscall(int number, PpuContext* ctx, Lv2SyscallTable* table) {
    Timeline& t = g_tl;
    Lv2SyscallHandler h = t.saved[number];
    // The thread test comes before the line count, so other threads never read logged, which is
    // not atomic.
    if (__builtin_expect(!t.open.load(std::memory_order_relaxed), 1) || ctx->tid != RB_SCTRACE_THREAD ||
        t.logged >= RB_SCTRACE_LINES)
        return h(ctx, table);
    Clock::time_point t0 = Clock::now();
    // Taken before the call, since the handler receives ctx and may change the register.
    uint64_t r3 = ctx->gpr[3];
    int64_t result = h(ctx, table);
    Clock::time_point t1 = Clock::now();
    t.logged++;
    // The first figure is the time since the window opened, the second the handler's duration. The
    // backtrace is made after t1 and is not part of that duration.
    rb_log_line("T %8.3f +%7.3f sc %-4d r3 %08llX -> %lld  %s", ms_between(t.start, t0), ms_between(t0, t1),
                number, static_cast<unsigned long long>(r3), static_cast<long long>(result),
                hook_guest_backtrace(RB_SCTRACE_CHAIN).c_str());
    return result;
}
