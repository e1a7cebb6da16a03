/*
 * Takes a guest system call from its registers, the number in r11 and arguments from r3, to a
 * handler and puts the result back in r3. lv2_syscall sends an ordinary call straight through the
 * table; a watched call, an out-of-range number or one listed in kEntryNumbers goes to
 * syscall_watched. That path reads the diagnostic switches, reports callers, and then picks either
 * the entry's own answer or the table dispatch with its diagnostics. Both paths note the caller
 * before the handler and end at the floating-point boundary, so a step needed by every call has to
 * be added to both.
 */
#include "src/core/syscall/lv2_syscall_entry.h"

#include <array>
#include <cstdlib>

#include "src/core/calls/call_watch.h"
#include "src/core/diag/milestone.h"
#include "src/core/kernel_slots.h"
#include "src/core/memory/vm_watch.h"
#include "src/core/process/env.h"
#include "src/core/process/fpenv.h"
#include "src/core/sched/sched.h"
#include "src/core/syscall/lv2_entry_memory.h"
#include "src/core/syscall/lv2_syscall_diag.h"
#include "src/core/syscall/lv2_tty.h"
#include "src/core/syscall/syscall_numbers.h"

namespace {

constexpr int64_t kSlowCallTicks = 200;
constexpr uint16_t kTraceSlowCallStart = 24, kTraceSlowCallEnd = 25;

// The address is read as hexadecimal, with or without 0x. The constant result only lets a static
// local run this once.
bool arm_write_guard() {
    const char* ea = env_get("PPU_GUARD_EA");
    if (env_rule_holds(ea, ENV_SET_NONEMPTY))
        vm_guard_arm(static_cast<uint32_t>(std::strtoul(ea, nullptr, 16)));
    return true;
}

Lv2CallArgs args_of(const PpuContext* ctx) {
    Lv2CallArgs a;
    for (int i = 0; i < 7; i++)
        a.r[i] = static_cast<uint32_t>(ctx->gpr[3 + i]);
    return a;
}

// Calls are timed only while the scheduling trace is on and for thread ids below 256. Both records
// are written after the handler, once the call is known to be slow: 200 ticks leave none, 201
// leave a pair. Their timestamps can therefore be older than records already in the trace.
[[gnu::always_inline]] inline void run_handler(PpuContext* ctx, Lv2SyscallHandler handler, uint32_t number) {
    if (ctx->tid >= 256 || !sched_trace_on.load(std::memory_order_relaxed)) {
        ctx->gpr[3] = static_cast<uint64_t>(handler(ctx, &lv2_syscall_table));
        return;
    }
    int64_t t0 = sched_qpc_now();
    ctx->gpr[3] = static_cast<uint64_t>(handler(ctx, &lv2_syscall_table));
    int64_t t1 = sched_qpc_now();
    if (t0 && t1 && t1 - t0 > kSlowCallTicks) {
        auto tag = static_cast<uint16_t>(ctx->tid);
        sched_trace_at(kTraceSlowCallStart, number, tag, static_cast<uint64_t>(t0));
        sched_trace_at(kTraceSlowCallEnd, number, tag, static_cast<uint64_t>(t1));
    }
}

// The guest sees 0, as from a call that succeeded, and carries on.
void stub_answer(PpuContext* ctx, uint64_t number) {
    lv2_diag_stub_line(number);
    ctx->gpr[3] = 0;
}

// With a per-call diagnostic on: its lines around the dispatch. Out of line, so that the entry's
// own frame stays small while they are off.
[[gnu::noinline, gnu::cold]] void dispatch_watched(PpuContext* ctx, uint64_t number, uint64_t host_pc) {
    const Lv2DiagSettings& d = lv2_diag_settings();
    if (d.enter_lines) lv2_diag_enter_line(ctx, number);
    // Kept for the trace line, as the result replaces r3. The trace comes last, so for a stubbed
    // call it shows the 0 from stub_answer.
    uint64_t r3_before = ctx->gpr[3];
    int ran;
    if (d.block_profile) {
        Lv2ProfileStart start = lv2_diag_profile_start(ctx);
        ran = lv2_dispatch(ctx);
        lv2_diag_profile_end(ctx, number, host_pc, start);
    } else {
        ran = lv2_dispatch(ctx);
    }
    if (!ran) stub_answer(ctx, number);
    if (d.trace != LV2_TRACE_OFF)
        lv2_syscall_trace(number, ctx, r3_before, ctx->gpr[4], ctx->gpr[5], ctx->gpr[6]);
}

[[gnu::noinline, gnu::cold]] void run_reporting_errors(PpuContext* ctx, Lv2SyscallHandler handler,
                                                       uint32_t number) {
    // Taken before the handler, which overwrites r3 and may change other registers.
    Lv2CallArgs before = args_of(ctx);
    run_handler(ctx, handler, number);
    auto result = static_cast<uint32_t>(ctx->gpr[3]);
    if (result) lv2_diag_error_line(number, before, result, static_cast<uint32_t>(ctx->lr));
}

// The table dispatch, inline in the entry's own path; `lv2_dispatch` is its out-of-line copy.
[[gnu::always_inline]] inline int dispatch_inline(PpuContext* ctx) {
    auto number = static_cast<uint32_t>(ctx->gpr[11]);
    if (number >= LV2_SYSCALL_COUNT) return 0;
    Lv2SyscallHandler handler = lv2_syscall_table.entry[number];
    // Returning 0 leaves r3 untouched, and the caller decides on the answer. An empty entry and
    // the unimplemented handler count alike, so that neither is timed or reported as an error.
    if (!handler || handler == lv2_syscall_unimplemented) return 0;
    if (__builtin_expect(lv2_diag_settings().error_lines, 0))
        run_reporting_errors(ctx, handler, number);
    else
        run_handler(ctx, handler, number);
    return 1;
}

inline void dispatch_through_table(PpuContext* ctx, uint64_t number, uint64_t host_pc) {
    if (__builtin_expect(lv2_diag_settings().per_call, 0)) return dispatch_watched(ctx, number, host_pc);
    if (!dispatch_inline(ctx)) stub_answer(ctx, number);
}

[[gnu::noinline, gnu::cold]] void watched_entry(PpuContext* ctx, uint64_t number, uint64_t host_pc) {
    if (milestone_on()) diag_milestonef("sys:%u", static_cast<unsigned>(number));
    const Lv2DiagSettings& d = lv2_diag_settings();
    if (d.worker_tid1 && ctx->tid == 1) lv2_diag_worker_line(ctx, number);
}

} // namespace

// A null result hands the number to the table. A number added here must also be set in
// kEntryNumbers, or the plain path passes this answer by.
Lv2SyscallHandler lv2_entry_own_answer(uint64_t number) {
    switch (number) {
    case SYS_ALLOCATE_ADDRESS:
        return lv2_entry_allocate_address;
    case SYS_MAP_NEXT:
        return lv2_entry_map_next;
    case SYS_USER_MEMORY_SIZE:
        return lv2_entry_user_memory_size;
    case SYS_TTY_WRITE:
    case SYS_TTY_WRITE_ALSO:
        return lv2_tty_write;
    default:
        return nullptr;
    }
}

int lv2_dispatch(PpuContext* ctx) {
    return dispatch_inline(ctx);
}

namespace {

// Every step, with every diagnostic that is on: the path of calls that are not plain.
[[gnu::noinline]] void syscall_watched(PpuContext* ctx, uint64_t number, uint64_t host_pc) {
    [[maybe_unused]] static const bool guard_armed = arm_write_guard();
    // The first call reads the switches here, which raises CALL_WATCH_SYSCALL if one is on. That
    // must precede clearing the unread flag, or another thread could find neither raised and skip
    // the diagnostics.
    bool per_call = lv2_diag_settings().per_call;
    // Read now, with the guard armed: later calls may take the plain path.
    call_watch_set(CALL_WATCH_SYSCALL_UNREAD, false);
    if (milestone_state.load(std::memory_order_relaxed) != 0 || per_call) watched_entry(ctx, number, host_pc);
    core_note_caller(thread_state(), ctx, host_pc);

    // These checks look at the argument in r3, so they must come before the handler replaces it
    // with the result.
    if (number == SYS_EVENT_PORT_SEND && ctx->gpr[3] == 1) lv2_diag_port_send_caller(ctx, host_pc);
    if (number == SYS_TIMER_USLEEP && ctx->gpr[3] == 100) lv2_diag_flag_caller(ctx, host_pc);
    // An own answer takes precedence over the table and bypasses dispatch_through_table, so the
    // enter, profile, error and trace lines are not printed for it here.
    if (Lv2SyscallHandler own = lv2_entry_own_answer(number))
        ctx->gpr[3] = static_cast<uint64_t>(own(ctx, &lv2_syscall_table));
    else
        dispatch_through_table(ctx, number, host_pc);
    ppu_fpenv_boundary("lv2 syscall");
}

// Numbers the entry does more for than the table dispatch: its own answers and the two calls whose
// callers it may report.
constexpr auto kEntryNumbers = [] {
    std::array<bool, LV2_SYSCALL_COUNT> t{};
    for (uint16_t n : {SYS_EVENT_PORT_SEND, SYS_TIMER_USLEEP, SYS_ALLOCATE_ADDRESS, SYS_MAP_NEXT,
                       SYS_USER_MEMORY_SIZE, SYS_TTY_WRITE, SYS_TTY_WRITE_ALSO})
        t[n] = true;
    return t;
}();

} // namespace

// The plain path: no diagnostic watches the call and the number is the table's alone. It is the
// watched path's steps less the ones that would do nothing.
QVRA_HOT_ENTRY void lv2_syscall(PpuContext* ctx) {
    // Must be taken in this function, where it is the address in the calling code; in a helper it
    // could name the entry instead. It is passed down for the caller reports.
    auto host_pc = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    uint64_t number = ctx->gpr[11];
    // The range test stands before the lookup in kEntryNumbers, which has no place for larger
    // numbers. It also protects the table access below.
    if (__builtin_expect(call_watched(CALL_WATCH_SYSCALL_CAUSES) || number >= LV2_SYSCALL_COUNT ||
                             kEntryNumbers[number],
                         0))
        return syscall_watched(ctx, number, host_pc);
    core_note_caller(thread_state(), ctx, host_pc);
    Lv2SyscallHandler handler = lv2_syscall_table.entry[number];
    if (__builtin_expect(handler != nullptr && handler != lv2_syscall_unimplemented, 1))
        ctx->gpr[3] = static_cast<uint64_t>(handler(ctx, &lv2_syscall_table));
    else
        stub_answer(ctx, number);
    ppu_fpenv_boundary("lv2 syscall");
}
