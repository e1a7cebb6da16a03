// One SA_SIGINFO dispatcher for the hardware-fault signals that walks our own ordered chain of
// handlers, the counterpart of the Windows vectored-handler list.
#include "host/fault.h"
#include "host/fault_chain.h"
#include "host/posix/vm_watch.h"
#include "host/thread_sample.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

std::atomic<void (*)(const HostFault*)> g_unhandled{nullptr};

// Faults the dispatcher is handling on this thread, and whether one of them is in the report. The
// handlers run with their own signal unblocked, so a handler that faults comes back here: without a
// limit it would recurse until the alternate stack is gone and the kernel ended the process with
// no report at all.
thread_local int t_depth;
thread_local bool t_reporting;
constexpr int kMaxDepth = 4;

// The thread's alternate signal stack, given back when the thread ends.
struct AltStack {
    void* base = nullptr;
    size_t size = 0;
    ~AltStack() {
        if (!base) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        // Refused while a handler runs on it (a handler that ends the process through exit).
        if (sigaltstack(&off, nullptr) == 0) munmap(base, size);
    }
};
thread_local AltStack t_alt_stack;

// The single step unblocks the trap signal where the thread's mask blocks it (threads of other
// libraries start so); the step's end blocks it again.
thread_local bool t_trap_unblocked;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

// The thread's own stack, for telling a stack overflow from any other access fault.
thread_local uintptr_t t_stack_lo, t_stack_hi;
constexpr uintptr_t kOverflowReach = 0x40000;

void note_thread_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* lo = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &lo, &size) == 0) {
        t_stack_lo = reinterpret_cast<uintptr_t>(lo);
        t_stack_hi = t_stack_lo + size;
    }
    pthread_attr_destroy(&attr);
}

HostFaultKind kind_of(int sig, uintptr_t addr) {
    switch (sig) {
    case SIGILL:
        return HOST_FAULT_ILLEGAL;
    case SIGFPE:
        return HOST_FAULT_ARITHMETIC;
    case SIGTRAP:
        return HOST_FAULT_BREAKPOINT;
    default:
        break;
    }
    if (t_stack_lo && addr < t_stack_lo + 0x1000 && addr + kOverflowReach >= t_stack_lo)
        return HOST_FAULT_STACK_OVERFLOW;
    return HOST_FAULT_ACCESS;
}

// Async-signal-safe text for the last resort: no stdio, no allocation.
void write_text(const char* text) {
    size_t n = 0;
    while (text[n])
        n++;
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

[[noreturn]] void end_nested(int sig) {
    char line[] = "\n[CRASH] signal 00 inside the fault handlers; ending the run\n";
    line[17] = static_cast<char>('0' + sig / 10 % 10);
    line[18] = static_cast<char>('0' + sig % 10);
    write_text(line);
    _exit(128 + sig);
}

struct DepthHold {
    DepthHold() { t_depth++; }
    ~DepthHold() { t_depth--; }
};

constexpr int kTrapPerf = 6; // si_code of a perf event's synchronous SIGTRAP (TRAP_PERF)

void dispatch(int sig, siginfo_t* info, void* uctx) {
    if (t_reporting || t_depth >= kMaxDepth) end_nested(sig);
    DepthHold hold;
    auto* uc = static_cast<ucontext_t*>(uctx);
    uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
    // x86-64 page-fault error code: bit 1 write, bit 4 instruction fetch.
    auto err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    bool memory = sig == SIGSEGV || sig == SIGBUS;
    int access = !memory        ? HOST_ACCESS_READ
                 : (err & 0x10) ? HOST_ACCESS_EXECUTE
                 : (err & 2)    ? HOST_ACCESS_WRITE
                                : HOST_ACCESS_READ;
    if (sig == SIGSEGV && info->si_code == SEGV_ACCERR && access == HOST_ACCESS_WRITE &&
        host_vm_watch_fault(addr))
        return;
    HostFault f{};
    f.kind = memory ? kind_of(sig, addr) : kind_of(sig, 0);
    f.code = static_cast<uint32_t>(sig);
    f.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    // A perf breakpoint's trap carries the watched address.
    f.data_address = memory || (sig == SIGTRAP && info->si_code == kTrapPerf) ? addr : 0;
    f.access = access;
    f.has_address = memory;
    f.platform_context = uctx;
    const HostFaultChain* chain = host_fault_chain_current();
    for (int i = 0; i < chain->count; i++)
        if (chain->handlers[i](&f) == HOST_FAULT_RESUME) return;
    if (auto report = g_unhandled.load()) {
        t_reporting = true;
        report(&f);
        std::fflush(stderr);
        _exit(host_fault_exit_status(&f));
    }
    // No report installed: let the signal take its default course when the instruction reruns.
    signal(sig, SIG_DFL);
}

void install_once() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    note_thread_stack();
    void* prime[1];
    backtrace(prime, 1); // loads the unwinder now, not inside a signal handler
    struct sigaction sa {};
    sa.sa_sigaction = dispatch;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
}

} // namespace

bool host_fault_add(HostFaultHandler handler, bool first) {
    install_once();
    return host_fault_chain_add(handler, first);
}

void host_fault_set_unhandled(void (*report)(const HostFault*)) {
    install_once();
    g_unhandled.store(report);
}

int host_fault_exit_status(const HostFault* fault) {
    return 128 + static_cast<int>(fault->code);
}

bool host_thread_fault_stack(size_t bytes) {
    install_once();
    note_thread_stack();
    if (t_alt_stack.base && t_alt_stack.size >= bytes) return true;
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return false;
    stack_t ss{};
    ss.ss_sp = m;
    ss.ss_size = bytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(m, bytes);
        return false;
    }
    if (t_alt_stack.base) munmap(t_alt_stack.base, t_alt_stack.size);
    t_alt_stack.base = m;
    t_alt_stack.size = bytes;
    return true;
}

void host_set_abort_handler(void (*fn)(int)) {
    std::signal(SIGABRT, fn);
}

void host_ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void host_fault_regs(const HostFault* fault, HostThreadRegs* regs) {
    const auto* uc = static_cast<const ucontext_t*>(fault->platform_context);
    *regs = {static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]),
             static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]),
             static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP])};
}

void host_fault_set_single_step(const HostFault* fault, bool on) {
    constexpr greg_t kTrapFlag = 0x100;
    auto* uc = static_cast<ucontext_t*>(fault->platform_context);
    greg_t& flags = uc->uc_mcontext.gregs[REG_EFL];
    flags = on ? flags | kTrapFlag : flags & ~kTrapFlag;
    // The mask in the saved state is the one the thread resumes with. A trap it blocks would not
    // come here: the kernel would end the process with it.
    if (on && sigismember(&uc->uc_sigmask, SIGTRAP) == 1) {
        sigdelset(&uc->uc_sigmask, SIGTRAP);
        t_trap_unblocked = true;
    } else if (!on && t_trap_unblocked) {
        sigaddset(&uc->uc_sigmask, SIGTRAP);
        t_trap_unblocked = false;
    }
}
