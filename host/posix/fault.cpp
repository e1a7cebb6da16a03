// One SA_SIGINFO dispatcher for the hardware-fault signals that walks our own ordered chain of
// handlers, the counterpart of the Windows vectored-handler list.
#include "host/fault.h"
#include "host/posix/vm_watch.h"

#include <atomic>
#include <csignal>
#include <execinfo.h>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kMaxHandlers = 16;
HostFaultHandler g_chain[kMaxHandlers];
std::atomic<int> g_chain_count{0};
std::atomic<void (*)(const HostFault*)> g_unhandled{nullptr};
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
    case SIGILL: return HOST_FAULT_ILLEGAL;
    case SIGFPE: return HOST_FAULT_ARITHMETIC;
    case SIGTRAP: return HOST_FAULT_BREAKPOINT;
    default: break;
    }
    if (t_stack_lo && addr < t_stack_lo + 0x1000 && addr + kOverflowReach >= t_stack_lo)
        return HOST_FAULT_STACK_OVERFLOW;
    return HOST_FAULT_ACCESS;
}

void dispatch(int sig, siginfo_t* info, void* uctx) {
    auto* uc = static_cast<ucontext_t*>(uctx);
    uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
    // x86-64 page-fault error code: bit 1 write, bit 4 instruction fetch.
    auto err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    bool memory = sig == SIGSEGV || sig == SIGBUS;
    int access = !memory ? HOST_ACCESS_READ : (err & 0x10) ? HOST_ACCESS_EXECUTE : (err & 2) ? HOST_ACCESS_WRITE : HOST_ACCESS_READ;
    if (sig == SIGSEGV && info->si_code == SEGV_ACCERR && access == HOST_ACCESS_WRITE && host_vm_watch_fault(addr))
        return;
    HostFault f{};
    f.kind = memory ? kind_of(sig, addr) : kind_of(sig, 0);
    f.code = static_cast<uint32_t>(sig);
    f.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    f.data_address = memory ? addr : 0;
    f.access = access;
    f.has_address = memory;
    f.platform_context = uctx;
    int n = g_chain_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g_chain[i](&f) == HOST_FAULT_RESUME) return;
    if (auto report = g_unhandled.load()) {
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
    backtrace(prime, 1);  // loads the unwinder now, not inside a signal handler
    struct sigaction sa{};
    sa.sa_sigaction = dispatch;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

} // namespace

bool host_fault_add(HostFaultHandler handler, bool first) {
    install_once();
    int n = g_chain_count.load();
    if (n >= kMaxHandlers) {
        std::fprintf(stderr, "[host] fault handler chain full (%d handlers)\n", kMaxHandlers);
        return false;
    }
    if (first) {
        for (int i = n; i > 0; i--) g_chain[i] = g_chain[i - 1];
        g_chain[0] = handler;
    } else {
        g_chain[n] = handler;
    }
    g_chain_count.store(n + 1, std::memory_order_release);
    return true;
}

void host_fault_set_unhandled(void (*report)(const HostFault*)) {
    install_once();
    g_unhandled.store(report);
}

int host_fault_exit_status(const HostFault* fault) { return 128 + static_cast<int>(fault->code); }

bool host_thread_fault_stack(size_t bytes) {
    install_once();
    note_thread_stack();
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return false;
    stack_t ss{};
    ss.ss_sp = m;
    ss.ss_size = bytes;
    return sigaltstack(&ss, nullptr) == 0;
}

void host_set_abort_handler(void (*fn)(int)) { std::signal(SIGABRT, fn); }

void host_ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void host_fault_set_single_step(const HostFault* fault, bool on) {
    constexpr greg_t kTrapFlag = 0x100;
    greg_t& flags = static_cast<ucontext_t*>(fault->platform_context)->uc_mcontext.gregs[REG_EFL];
    flags = on ? flags | kTrapFlag : flags & ~kTrapFlag;
}
