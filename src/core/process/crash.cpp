/*
 * Turns fault records and an abort signal into tagged lines on standard error, flushed before the
 * handler returns or ends the process. The crash and abort reports take the last library call from
 * the calling thread's runtime state and list the frames of a single module, while the guard-page
 * and overflow reports print bare offsets from the program's base. Only the abort and overflow
 * handlers end the process; the crash filter returns to its caller, and the guard-page handler
 * passes every fault on.
 */
#include "src/core/process/crash.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/fault.h"
#include "host/process.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/process/boot.h"

namespace {

// Shared by all threads, so the limit on guard-page reports holds for the whole process.
std::atomic<uint32_t> g_guard_violations{0};

unsigned long long rva(uintptr_t address, uintptr_t base) { return static_cast<unsigned long long>(address - base); }

// Lists the captured frames that lie in `module`; indices keep their place in the capture.
void print_frames(const char* tag, int max, uintptr_t module) {
    // Room for 64 frames: `max` must not exceed that.
    void* frames[64];
    int n = host_backtrace(frames, max);
    for (int i = 0; i < n; i++) {
        auto a = reinterpret_cast<uintptr_t>(frames[i]);
        if (host_module_base_of(frames[i]) == module) std::fprintf(stderr, "[%s]   #%-2u rva=0x%llX\n", tag, i, rva(a, module));
    }
}

// Measures every frame from the program's own base, so the offset of a frame in another module is
// not an offset within that module.
void print_rvas(int max) {
    void* frames[64];
    int n = host_backtrace(frames, max);
    uintptr_t self = host_program_base();
    for (int i = 0; i < n; i++) std::fprintf(stderr, " %llX", rva(reinterpret_cast<uintptr_t>(frames[i]), self));
    std::fprintf(stderr, "\n");
}

} // namespace

void crash_unhandled_filter(const HostFault* f) {
    ThreadRuntimeState& ts = thread_state();
    std::fprintf(stderr, "\n[CRASH] code=0x%08lX rip=%p\n", static_cast<unsigned long>(f->code),
                 reinterpret_cast<void*>(f->pc));
    std::fprintf(stderr, "[CRASH] last HLE NID 0x%08X (%s)\n", ts.last_hle_nid, ts.last_hle_name ? ts.last_hle_name : "");
    if (f->kind == HOST_FAULT_ACCESS && f->has_address)
        std::fprintf(stderr, "[CRASH] %s fault address 0x%llX\n", f->access ? "write" : "read",
                     static_cast<unsigned long long>(f->data_address));
    // The guest registers appear only when this thread has a current context; the casts keep the
    // low 32 bits of each.
    if (PpuContext* ctx = ts.current_context)
        std::fprintf(stderr, "[CRASH] guest ctr=0x%08X lr=0x%08X r3=0x%08X\n", static_cast<uint32_t>(ctx->ctr),
                     static_cast<uint32_t>(ctx->lr), static_cast<uint32_t>(ctx->gpr[3]));
    uintptr_t m = host_module_base_of(reinterpret_cast<void*>(f->pc));
    // The symboliser reads the module that holds the fault: the game library, the C library or this program.
    char module[256];
    if (!host_module_file_of(reinterpret_cast<void*>(f->pc), module, sizeof module)[0])
        std::snprintf(module, sizeof module, "(no module)");
    std::fprintf(stderr, "[CRASH] module=%p rva=0x%llX  (llvm-symbolizer --obj=%s 0x%llX)\n", reinterpret_cast<void*>(m),
                 rva(f->pc, m), module, rva(f->pc, m));
    print_frames("CRASH", 24, m);
    std::fflush(stderr);
}

void crash_on_sigabrt(int) {
    ThreadRuntimeState& ts = thread_state();
    std::fprintf(stderr, "\n[ABORT] SIGABRT raised; last HLE NID 0x%08X (%s)\n", ts.last_hle_nid,
                 ts.last_hle_name ? ts.last_hle_name : "");
    print_frames("ABORT", 32, host_program_base());
    std::fflush(stderr);
    // Ending here gives the launcher exit code 3; if the handler returned, abort() would end the
    // process with its own status.
    host_exit_now(BOOT_EXIT_BIND);
}

int crash_guard_page_handler(const HostFault* f) {
    if (f->kind != HOST_FAULT_GUARD_PAGE) return HOST_FAULT_CONTINUE_SEARCH;
    // fetch_add returns the count before this hit, so adding 1 gives its number: the eighth (7 +
    // 1) is still reported, the ninth passes on silently.
    if (g_guard_violations.fetch_add(1) + 1 > 8) return HOST_FAULT_CONTINUE_SEARCH;
    std::fprintf(stderr, "\n[GUARDVIOLATION] tid=%lu %s fault=0x%llX rip-rva=0x%llX\n",
                 static_cast<unsigned long>(host_thread_id()), f->access ? "write" : "read",
                 static_cast<unsigned long long>(f->data_address), rva(f->pc, host_program_base()));
    std::fprintf(stderr, "[GUARDVIOLATION] bt-rva:");
    print_rvas(24);
    std::fflush(stderr);
    // Reporting does not handle the fault: the search goes on to the next handler as if this one
    // had not run.
    return HOST_FAULT_CONTINUE_SEARCH;
}

int crash_stack_overflow_handler(const HostFault* f) {
    if (f->kind != HOST_FAULT_STACK_OVERFLOW) return HOST_FAULT_CONTINUE_SEARCH;
    std::fprintf(stderr, "\n[STACKOVERFLOW] infinite recursion detected; backtrace (RVAs):\n");
    // 62 frames stay within the 64-entry array of print_rvas.
    print_rvas(62);
    std::fflush(stderr);
    host_exit_now(BOOT_EXIT_OVERFLOW);
}
