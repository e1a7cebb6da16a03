// Fault handling on Windows: one vectored exception handler runs our own ordered chain, the
// unhandled-exception filter runs the crash report, and the CRT's SIGABRT runs the abort handler.
#include "host/fault.h"
#include "host/fault_chain.h"
#include "host/process.h"
#include "host/thread_sample.h"

#include <windows.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<void (*)(const HostFault*)> g_report;

// Faults the chain is handling on this thread, and whether one of them is in the report: a handler
// that faults comes back here, and without a limit would recurse until the stack is gone.
thread_local int t_depth;
thread_local bool t_reporting;
constexpr int kMaxDepth = 4;

[[noreturn]] void end_nested(DWORD code) {
    char line[96];
    int n =
        snprintf(line, sizeof line, "\n[CRASH] exception 0x%08lX inside the fault handlers; ending the run\n",
                 static_cast<unsigned long>(code));
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code)); // not reached: terminating the own process does not return
}

struct DepthHold {
    DepthHold() { t_depth++; }
    ~DepthHold() { t_depth--; }
};

// Exceptions raised by software to talk to a runtime or a debugger, not faults.
bool is_software_exception(DWORD code) {
    switch (code) {
    case 0xE06D7363: // Visual C++ throw
    case 0x20474343: // GCC throw, unwind and forced unwind (SEH-based unwinding of mingw-w64)
    case 0x21474343:
    case 0x22474343:
    case 0x406D1388: // thread name for a debugger
    case 0x40010006: // debug string (ANSI)
    case 0x4001000A: // debug string (wide)
        return true;
    default:
        return false;
    }
}

HostFaultKind fault_kind(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
        return HOST_FAULT_ACCESS;
    case EXCEPTION_GUARD_PAGE:
        return HOST_FAULT_GUARD_PAGE;
    case EXCEPTION_STACK_OVERFLOW:
        return HOST_FAULT_STACK_OVERFLOW;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
        return HOST_FAULT_ILLEGAL;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case 0xC00002B4: // multiple float faults (SSE)
    case 0xC00002B5: // multiple float traps (SSE)
        return HOST_FAULT_ARITHMETIC;
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_SINGLE_STEP:
        return HOST_FAULT_BREAKPOINT;
    default:
        return HOST_FAULT_OTHER;
    }
}

HostFault to_host_fault(const EXCEPTION_POINTERS* ep) {
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    HostFault f{};
    f.code = rec->ExceptionCode;
    f.kind = fault_kind(rec->ExceptionCode);
    f.pc = reinterpret_cast<uintptr_t>(rec->ExceptionAddress);
    f.platform_context = ep->ContextRecord;
    // Access violations, in-page errors and guard pages all carry [access kind, data address].
    bool addressed = f.kind == HOST_FAULT_ACCESS || f.kind == HOST_FAULT_GUARD_PAGE;
    if (addressed && rec->NumberParameters >= 2) {
        f.access = static_cast<int>(rec->ExceptionInformation[0]);
        f.data_address = rec->ExceptionInformation[1];
        f.has_address = 1;
    }
    return f;
}

LONG CALLBACK chain_handler(EXCEPTION_POINTERS* ep) {
    if (is_software_exception(ep->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
    if (t_reporting || t_depth >= kMaxDepth) end_nested(ep->ExceptionRecord->ExceptionCode);
    DepthHold hold;
    HostFault f = to_host_fault(ep);
    const HostFaultChain* chain = host_fault_chain_current();
    for (int i = 0; i < chain->count; ++i) {
        if (chain->handlers[i](&f) == HOST_FAULT_RESUME) return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI unhandled_filter(EXCEPTION_POINTERS* ep) {
    if (t_reporting) end_nested(ep->ExceptionRecord->ExceptionCode);
    t_reporting = true;
    HostFault f = to_host_fault(ep);
    if (auto report = g_report.load()) report(&f);
    // Ended here with the exception code as the exit status, as the system would end it, but
    // without the DLL detach handlers, which may fault again while the other threads still run.
    host_exit_now(static_cast<int>(f.code));
}

} // namespace

bool host_fault_add(HostFaultHandler handler, bool first) {
    static PVOID installed = AddVectoredExceptionHandler(1, chain_handler);
    if (!installed) {
        fprintf(stderr, "host_fault_add: AddVectoredExceptionHandler failed (%lu)\n", GetLastError());
        return false;
    }
    return host_fault_chain_add(handler, first);
}

void host_fault_set_unhandled(void (*report)(const HostFault* fault)) {
    g_report = report;
    SetUnhandledExceptionFilter(unhandled_filter);
}

int host_fault_exit_status(const HostFault* fault) {
    return static_cast<int>(fault->code);
}

bool host_thread_fault_stack(size_t bytes) {
    if (bytes > ULONG_MAX) return false;
    ULONG guarantee = static_cast<ULONG>(bytes);
    return SetThreadStackGuarantee(&guarantee) != 0;
}

void host_set_abort_handler(void (*fn)(int signal)) {
    signal(SIGABRT, fn);
}

// Windows raises no signal for it: the write fails with an error.
void host_ignore_broken_pipes() {}

void host_fault_regs(const HostFault* fault, HostThreadRegs* regs) {
    const auto* c = static_cast<const CONTEXT*>(fault->platform_context);
    *regs = {static_cast<uintptr_t>(c->Rip), static_cast<uintptr_t>(c->Rsp), static_cast<uintptr_t>(c->Rbp)};
}

void host_fault_set_single_step(const HostFault* fault, bool on) {
    constexpr DWORD kTrapFlag = 0x100;
    auto* c = static_cast<CONTEXT*>(fault->platform_context);
    c->EFlags = on ? c->EFlags | kTrapFlag : c->EFlags & ~kTrapFlag;
}
