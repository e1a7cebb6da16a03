#pragma once
// The diagnostics of the system-call entry, each behind its own environment switch or cap.
#include <cstdint>

#include "src/core/calls/ppu_context.h"
#include "src/core/process/env.h"

enum Lv2TraceMode { LV2_TRACE_OFF, LV2_TRACE_FAILURES, LV2_TRACE_ALL };

// Switches read once, on the first system call.
struct Lv2DiagSettings {
    bool worker_tid1;   // PS3_SCTRACE_TID: the first calls of guest thread 1
    bool enter_lines;   // PS3_SCENTER: a line as every call enters
    bool block_profile; // PS3_SCBLOCK_PROF: calls that block long, and totals every 2 s
    bool error_lines;   // LV2_ERRDBG: each (number, error) pair once
    Lv2TraceMode trace; // PS3_SCTRACE: "fail" for failed calls only, any other value every call
    bool per_call;      // any of the above: the entry's one test while they are all off
};
Lv2DiagSettings lv2_diag_settings_read();
inline const Lv2DiagSettings& lv2_diag_settings() {
    return env_cached<Lv2DiagSettings, lv2_diag_settings_read>();
}

// The guest function of the game library that holds a host code address, and the offset into it.
struct Lv2Caller {
    uint32_t guest_function;
    uint64_t offset;
};
Lv2Caller lv2_caller_of(uint64_t host_pc);

void lv2_diag_worker_line(const PpuContext* ctx, uint64_t number);
void lv2_diag_port_send_caller(const PpuContext* ctx, uint64_t host_pc);
void lv2_diag_flag_caller(const PpuContext* ctx, uint64_t host_pc);
void lv2_diag_enter_line(const PpuContext* ctx, uint64_t number);
void lv2_diag_stub_line(uint64_t number);

// The 32-bit values of r3 to r9 before a call, for the error line.
struct Lv2CallArgs {
    uint32_t r[7];
};
void lv2_diag_error_line(uint32_t number, const Lv2CallArgs& before, uint32_t result, uint32_t lr);
// The blocking profile around one dispatch: what it needs from before the call, then its booking
// of the call's milliseconds and its lines once the call is done.
struct Lv2ProfileStart {
    uint64_t r3, r4, r5; // the queue, event buffer and time-out of a receive, for the line
    uint64_t ms;         // lv2_diag_clock_ms before the call
};
Lv2ProfileStart lv2_diag_profile_start(const PpuContext* ctx);
void lv2_diag_profile_end(const PpuContext* ctx, uint64_t number, uint64_t host_pc,
                          const Lv2ProfileStart& start);
// The blocking profile's monotonic millisecond clock; tests put one of their own in its place.
extern uint64_t (*lv2_diag_clock_ms)();
// The call trace line: `r3` as before the call, r4 to r6 as now.
void lv2_syscall_trace(uint64_t number, const PpuContext* ctx, uint64_t r3, uint64_t r4, uint64_t r5,
                       uint64_t r6);
