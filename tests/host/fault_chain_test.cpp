#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host/fault.h"
#include "host/vm.h"
#include "test_support.h"

namespace {

uint8_t* g_page;
std::string g_order;
HostFault g_fault_seen;

bool mine(const HostFault* f) {
    return f->kind == HOST_FAULT_ACCESS && f->has_address &&
           f->data_address == reinterpret_cast<uintptr_t>(g_page);
}
int outer(const HostFault* f) {
    if (!mine(f)) return HOST_FAULT_CONTINUE_SEARCH;
    g_order += "outer ";
    host_vm_protect(g_page, 0x1000, HOST_PROT_READWRITE);
    return HOST_FAULT_RESUME;
}
int inner(const HostFault* f) {
    if (!mine(f)) return HOST_FAULT_CONTINUE_SEARCH;
    g_order += "inner ";
    g_fault_seen = *f;
    return HOST_FAULT_CONTINUE_SEARCH;
}
int tail(const HostFault* f) {
    if (mine(f)) g_order += "tail ";
    return HOST_FAULT_CONTINUE_SEARCH;
}

// Handlers stay in the chain for the life of the process, which holds only so many: the case adds
// its own in a process of its own.
TEST(FaultChain, RunsHandlersHeadFirstUntilOneResumes) {
    RUN_ISOLATED({}, [] {
        g_order.clear();
        ISO_CHECK(host_fault_add(tail, false));
        ISO_CHECK(host_fault_add(outer, true));
        ISO_CHECK(host_fault_add(inner, true)); // added later at the head: runs before outer
        g_page = vm_base + 0x7000000;
        ISO_CHECK(host_vm_protect(g_page, 0x1000, HOST_PROT_NONE));
        *reinterpret_cast<volatile uint32_t*>(g_page) = 0xC0FFEE;
        ISO_CHECK(g_order == "inner outer ");
        ISO_CHECK(*reinterpret_cast<volatile uint32_t*>(g_page) == 0xC0FFEEu);
        ISO_CHECK(g_fault_seen.access == HOST_ACCESS_WRITE);
        ISO_CHECK(g_fault_seen.pc != 0u);

        g_order.clear();
        ISO_CHECK(host_vm_protect(g_page, 0x1000, HOST_PROT_NONE));
        volatile uint32_t v = *reinterpret_cast<volatile uint32_t*>(g_page);
        ISO_CHECK(v == 0xC0FFEEu);
        ISO_CHECK(g_order == "inner outer ");
        ISO_CHECK(g_fault_seen.access == HOST_ACCESS_READ);
        return true;
    });
}

// The exit status of an access fault on either target.
bool crash_status(int status) {
    HostFault f{};
    f.kind = HOST_FAULT_ACCESS;
    f.code = 0xC0000005u; // Windows: the code itself; Linux: the signal decides below
    int windows = host_fault_exit_status(&f);
    f.code = 11; // SIGSEGV
    return testing::ExitedWithCode(windows)(status) ||
           testing::ExitedWithCode(host_fault_exit_status(&f))(status);
}

void report_and_say(const HostFault* f) {
    std::fprintf(stderr, "unhandled kind=%d access=%d\n", f->kind, f->access);
}

TEST(FaultChain, UnhandledFaultReportsAndEndsWithTheCrashStatus) {
    EXPECT_EXIT(
        {
            host_fault_set_unhandled(report_and_say);
            uint8_t* m = host_vm_reserve(0x10000, HOST_WATCH_NONE);
            host_vm_protect(m, 0x10000, HOST_PROT_NONE);
            *reinterpret_cast<volatile int*>(m + 8) = 1;
        },
        crash_status, "unhandled kind=1 access=1");
}

volatile int* g_closed_word;

// A report that itself faults: its handlers must not call it again and again until no stack is
// left, when the process would end with no report at all.
void report_that_faults(const HostFault*) {
    std::fprintf(stderr, "report ran\n");
    std::fflush(stderr);
    *g_closed_word = 2;
}

TEST(FaultChain, AFaultInsideTheReportEndsTheRunWithTheCrashStatusAndSaysSo) {
    EXPECT_EXIT(
        {
            host_fault_set_unhandled(report_that_faults);
            uint8_t* m = host_vm_reserve(0x10000, HOST_WATCH_NONE);
            host_vm_protect(m, 0x10000, HOST_PROT_NONE);
            g_closed_word = reinterpret_cast<volatile int*>(m + 16);
            *reinterpret_cast<volatile int*>(m + 8) = 1;
        },
        crash_status, "inside the fault handlers; ending the run");
}

void on_abort(int) {
    host_exit_now(3);
}

TEST(FaultChain, AbortSignalRunsItsHandler) {
    EXPECT_EXIT(
        {
            host_set_abort_handler(on_abort);
            std::abort();
        },
        testing::ExitedWithCode(3), "");
}

} // namespace
