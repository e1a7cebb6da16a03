#pragma once
// Process-wide fault handling: one ordered chain of handlers that see every hardware fault
// (access violation, guard page, stack overflow, illegal instruction, arithmetic, breakpoint),
// an unhandled-fault report at the end, and the abort signal.
#include <cstddef>
#include <cstdint>

enum HostFaultKind {
    HOST_FAULT_ACCESS = 1,
    HOST_FAULT_GUARD_PAGE,
    HOST_FAULT_STACK_OVERFLOW,
    HOST_FAULT_ILLEGAL,
    HOST_FAULT_ARITHMETIC,
    HOST_FAULT_BREAKPOINT,
    HOST_FAULT_OTHER,
};

// Values of HostFault::access, as the Windows exception record gives them.
enum { HOST_ACCESS_READ = 0, HOST_ACCESS_WRITE = 1, HOST_ACCESS_EXECUTE = 8 };

struct HostFault {
    HostFaultKind kind;
    uint32_t code;          // exception code (Windows) or signal number (Linux)
    uintptr_t pc;           // address of the faulting instruction
    uintptr_t data_address; // meaningful when has_address
    int access;             // HOST_ACCESS_*
    int has_address;        // the record carries the access kind and the data address
    void* platform_context; // CONTEXT* (Windows) or ucontext_t* (Linux)
};

enum HostFaultResult {
    HOST_FAULT_CONTINUE_SEARCH = 0, // not mine: offer the fault to the next handler
    HOST_FAULT_RESUME = 1,          // handled: retry the faulting instruction
};
typedef int (*HostFaultHandler)(const HostFault* fault);

// Sets or clears the processor's single-step flag in the faulting thread's saved state: once the
// handler resumes, the thread runs one instruction and then raises a HOST_FAULT_BREAKPOINT.
void host_fault_set_single_step(const HostFault* fault, bool on);
// The faulting thread's pc, stack and frame pointers from its saved state, for a frame walk inside
// the handler (host_frame_walk reads nothing that can fault or lock).
struct HostThreadRegs;
void host_fault_regs(const HostFault* fault, HostThreadRegs* regs);

// Adds a handler at the head (first) or the tail of the chain. The chain holds at most 16.
bool host_fault_add(HostFaultHandler handler, bool first);
// The report run when no handler resumed; the process then ends with host_fault_exit_status.
void host_fault_set_unhandled(void (*report)(const HostFault* fault));
// Exit status of a process ended by an unhandled fault: the exception code on Windows,
// 128 + the signal number on Linux (a byte is all a Linux exit status holds).
int host_fault_exit_status(const HostFault* fault);
// Reserves `bytes` of stack on the calling thread for fault handlers to run on after a stack
// overflow (Windows stack guarantee, Linux alternate signal stack); a thread that already has as
// much keeps it. Every thread host_thread_start_detached starts has HOST_FAULT_STACK_BYTES before
// its body runs; other threads that may fault call it themselves. Linux gives the stack back when
// the thread ends.
constexpr size_t HOST_FAULT_STACK_BYTES = 0x40000;
bool host_thread_fault_stack(size_t bytes);
// Runs fn when the process receives the abort signal.
void host_set_abort_handler(void (*fn)(int signal));
// A write to a pipe or socket whose reader has gone fails with an error instead of ending the
// process: a launcher that closed its end of the runtime's output must not cost the match.
void host_ignore_broken_pipes();
