#pragma once
// Dumps that the runtime writes when something looks wrong: host frames turned into guest
// functions, a guest thread's registers and stack, and the recent indirect-call records. Each line
// carries the caller's tag; every function may run on any thread at any time.
#include <cstdint>

struct PpuContext;

// "func_XXXXXXXX+0x.." for the translated function that made the current host call, or "?".
const char* diag_describe_caller(char* out, unsigned out_len);
void diag_guest_stack_dump(const PpuContext* ctx, const char* tag);
// The 32 general registers (low words), eight to a line.
void diag_register_lines(const PpuContext* ctx);
void diag_bctrl_ring_dump(uint32_t tid, const char* tag);
void diag_guest_chain_dump(const char* tag);
void diag_breadcrumb_dump(const char* tag);
void diag_host_backtrace(const char* tag);
void diag_host_to_guest_stack(const char* tag);

// The same reports over frames the caller captured (tests give their own).
const char* diag_describe_frames(void* const* frames, int count, char* out, unsigned out_len);
void diag_guest_chain_frames(void* const* frames, int count, const char* tag);
void diag_host_backtrace_frames(void* const* frames, int count, const char* tag);
void diag_host_to_guest_frames(void* const* frames, int count, const char* tag);
