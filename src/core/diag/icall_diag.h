#pragma once
// Diagnostics of the indirect-call slow path, each switched on by its own environment variable.
// None changes a call's outcome except the configuration supply (a value into r4).
#include <cstdint>

struct PpuContext;

struct IcallDiagSettings {
    bool ring, breadcrumb, calltrace_on, rtcfg, spurs_trace, prx_trace, gate, cscheck, null_call, vcall_bt;
    bool tocwatch_on, retwatch_on, trace_to_on, trace_from_on, trace_r5_on, trace_lr_on, vcall_dump_on, ict_on;
    uint32_t tocwatch, retwatch, trace_to, trace_from, trace_lr, vcall_dump, rtcfg_word;
    int32_t trace_r5;
    uint64_t ict_tid;
    const char* gate_path;
};
const IcallDiagSettings& icall_diag_settings();

// Slow-path step 1: branch ring, breadcrumb, TOC watch (on the raw ctr).
void icall_diag_enter(const PpuContext* ctx);
// Step 3: the call trace of `target`.
void icall_diag_calltrace(const PpuContext* ctx, uint32_t target);
// Step 4: the null-call report.
void icall_diag_null_call(const PpuContext* ctx);
// Step 5: the configuration supply for its one target.
constexpr uint32_t ICALL_RTCFG_TARGET = 0x000DBD84;
void icall_diag_rtcfg(PpuContext* ctx);
// Step 6: the library traces.
void icall_diag_library_trace(const PpuContext* ctx, uint32_t target);
// After a call returned: the return watch.
void icall_diag_retwatch(const PpuContext* ctx, uint32_t target);
// After the garbage line: the back chain from r1, then the dump lines.
void icall_diag_garbage_tail(const PpuContext* ctx);
// The lines before a stuck run ends.
void icall_diag_stuck_lines(const PpuContext* ctx, uint32_t target);
// The dump of one of the first unresolved events; `host_ra` is the slow path's return address.
void icall_diag_unresolved_dump(const PpuContext* ctx, uint32_t target, const void* host_ra);

// Around the whole slow path: the call gate, or else the call-preservation check.
struct IcallSnapshot {
    uint32_t target;
    uint32_t regs[19];  // r1, r14..r31
};
bool icall_diag_wraps();
void icall_diag_around_before(const PpuContext* ctx, IcallSnapshot* snap);
void icall_diag_around_after(const PpuContext* ctx, const IcallSnapshot& snap);
// Call-gate records seen so far (tests): entries with calls above 0.
uint32_t icall_gate_entries();
