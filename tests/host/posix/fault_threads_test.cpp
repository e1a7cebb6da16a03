// Faults on threads other than the one that installed the handlers: a thread the host started
// overflows its stack, and a thread whose mask blocks the trap signal (as threads of other
// libraries start) is single-stepped past a store. Linux only: Wine gives an overflowing thread no
// stack to report on, and Windows has no signal masks.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

#include "host/fault.h"
#include "host/thread.h"
#include "host/vm.h"

namespace {

constexpr size_t kSmallStack = 0x40000;
constexpr int kOverflowExit = 7;

int report_overflow(const HostFault* f) {
    if (f->kind != HOST_FAULT_STACK_OVERFLOW) return HOST_FAULT_CONTINUE_SEARCH;
    std::fprintf(stderr, "overflow reported\n");
    std::fflush(stderr);
    _exit(kOverflowExit);
}

// Each level keeps a frame of its own; the bound lies far beyond any host stack.
__attribute__((noinline)) uint32_t recurse(uint32_t depth) {
    volatile uint8_t frame[512];
    frame[depth & 511] = static_cast<uint8_t>(depth);
    if (depth == UINT32_MAX) return frame[0];
    return recurse(depth + 1) + frame[(depth * 7) & 511];
}

void overflow(void*) {
    recurse(0);
}

TEST(FaultThreads, AThreadTheHostStartedReportsItsStackOverflow) {
    EXPECT_EXIT(
        {
            host_fault_add(report_overflow, false);
            ASSERT_TRUE(host_thread_start_detached(overflow, nullptr, kSmallStack, "overflow"));
            std::atomic<int> never{0};
            never.wait(0); // the overflow ends the process
        },
        testing::ExitedWithCode(kOverflowExit), "overflow reported");
}

constexpr size_t kPage = 0x1000;
constexpr int kStores = 100;
uint8_t* g_threads_page;
thread_local bool t_stepping;
std::atomic<int> g_steps{0};

// The write guard's pattern: open the page, step the store, close the page again.
int step_past_stores(const HostFault* f) {
    if (f->kind == HOST_FAULT_BREAKPOINT && t_stepping) {
        t_stepping = false;
        host_vm_protect(g_threads_page, kPage, HOST_PROT_READ);
        host_fault_set_single_step(f, false);
        g_steps++;
        return HOST_FAULT_RESUME;
    }
    auto page = reinterpret_cast<uintptr_t>(g_threads_page);
    if (f->kind != HOST_FAULT_ACCESS || !f->has_address || f->data_address - page >= kPage)
        return HOST_FAULT_CONTINUE_SEARCH;
    host_vm_protect(g_threads_page, kPage, HOST_PROT_READWRITE);
    host_fault_set_single_step(f, true);
    t_stepping = true;
    return HOST_FAULT_RESUME;
}

bool blocks_trap() {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGTRAP) == 1;
}

TEST(FaultThreads, ASingleStepResumesAThreadWhoseMaskBlocksTheTrap) {
    EXPECT_EXIT(
        {
            host_fault_add(step_past_stores, true);
            g_threads_page = host_vm_reserve(0x10000, HOST_WATCH_NONE);
            host_vm_protect(g_threads_page, kPage, HOST_PROT_READ);
            bool ok = false;
            std::thread writer([&ok] {
                sigset_t all;
                sigfillset(&all);
                sigdelset(&all, SIGSEGV);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                for (int i = 0; i < kStores; i++)
                    reinterpret_cast<volatile int*>(g_threads_page)[i] = i + 1;
                ok = blocks_trap(); // the thread's own mask is back as it was
                for (int i = 0; i < kStores && ok; i++)
                    ok = reinterpret_cast<volatile int*>(g_threads_page)[i] == i + 1;
            });
            writer.join();
            std::fprintf(stderr, "steps %d, %s\n", g_steps.load(), ok ? "stores kept" : "stores lost");
            std::fflush(stderr);
            std::_Exit(ok && g_steps.load() == kStores ? 0 : 1);
        },
        testing::ExitedWithCode(0), "steps 100, stores kept");
}

} // namespace
