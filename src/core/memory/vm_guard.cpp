// The write guard: the page of one watched guest word is made read-only; each write to it faults,
// is reported, and completes under the single-step flag, after which the page is closed again.
#include <atomic>
#include <cstdio>

#include "host/fault.h"
#include "host/process.h"
#include "host/vm.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/diag/diag_lookup.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_watch.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kPage = 0x1000;
// Set by the first successful arming and not cleared here, so one word is guarded per run.
std::atomic<int> g_armed{0};
uint32_t g_watched;
uint8_t* g_host_page;
std::atomic<int> g_live_reports{0}, g_full_reports{0}, g_cleared_reports{0};
// The write this thread let through: its value before, and that a single step is due.
thread_local uint32_t t_before;
thread_local bool t_stepping;

inline uint32_t guard_low32(uint64_t v) { return static_cast<uint32_t>(v); }

// Reads host memory directly and swaps the bytes, so reporting goes round the accessors and their
// watches.
uint32_t watched_word() {
    uint32_t v;
    __builtin_memcpy(&v, vm_base + g_watched, 4);
    return __builtin_bswap32(v);
}

// A thread without a guest context gets a zeroed one, so the reports can print registers without
// testing for null.
const PpuContext& live_context() {
    static const PpuContext none{};
    const PpuContext* ctx = ppu_current_context();
    return ctx ? *ctx : none;
}

// Each write to the page gets one line. Registers follow only for writes in the same 32-byte block
// as the watched word, so for 0x1234 that is 0x1220 to 0x123F, and the full register set and stack
// only once.
void report_write(const HostFault* f, uint32_t guest) {
    std::fprintf(stderr, "[GUARD] WRITE guest=0x%08X from RIP rva=0x%llX guest-fn=0x%08X%s\n", guest,
                 diag_program_rva(reinterpret_cast<const void*>(f->pc)), ppu_host_pc_to_guest_uncached(f->pc),
                 guest == g_watched ? "  <<< watched addr!" : "");
    if ((guest & ~31u) != (g_watched & ~31u) || !report_turn(g_live_reports, 6)) return;
    const PpuContext& c = live_context();
    std::fprintf(stderr,
                 "[GUARD]   live ctx r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r30=0x%08X r31=0x%08X lr=0x%08X\n",
                 guard_low32(c.gpr[3]), guard_low32(c.gpr[4]), guard_low32(c.gpr[5]), guard_low32(c.gpr[6]), guard_low32(c.gpr[30]), guard_low32(c.gpr[31]),
                 guard_low32(c.lr));
    if (!report_turn(g_full_reports, 1)) return;
    for (int first = 0; first < 32; first += 8)
        std::fprintf(stderr, "[GUARD]   r%-2d: %08X %08X %08X %08X %08X %08X %08X %08X\n", first, guard_low32(c.gpr[first]),
                     guard_low32(c.gpr[first + 1]), guard_low32(c.gpr[first + 2]), guard_low32(c.gpr[first + 3]), guard_low32(c.gpr[first + 4]),
                     guard_low32(c.gpr[first + 5]), guard_low32(c.gpr[first + 6]), guard_low32(c.gpr[first + 7]));
    diag_host_to_guest_stack("guard-clear");
}

void report_cleared() {
    // Runs after the stepped write, so t_before holds the old value and memory the new one. The
    // turn is asked for last, so writes that did not turn a nonzero word into 0 never get that
    // far.
    if (t_before == 0 || watched_word() != 0 || !report_turn(g_cleared_reports, 3)) return;
    const PpuContext& c = live_context();
    std::fprintf(stderr, "[GUARD] CLEARED 0x%08X: 0x%08X -> 0\n", g_watched, t_before);
    std::fprintf(stderr, "[GUARD]   live ctx r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r30=0x%08X r31=0x%08X\n",
                 guard_low32(c.gpr[3]), guard_low32(c.gpr[4]), guard_low32(c.gpr[5]), guard_low32(c.gpr[6]), guard_low32(c.gpr[30]),
                 guard_low32(c.gpr[31]));
    std::fflush(stderr);
    diag_host_to_guest_stack("guard-zeroed");
}

} // namespace

void vm_guard_arm(uint32_t addr) {
    // An attempt before guest memory exists returns without using up the one arming.
    if (!vm_base || g_armed.exchange(1)) return;
    // The watched address and page are set before the handler is installed, since the handler
    // reads both, and the page is closed last, when a fault on it can already be handled.
    g_watched = addr;
    g_host_page = vm_base + (addr & ~(kPage - 1));
    host_fault_add(vm_guard_handler, true);
    // The granule around the address is committed first, so there is a page whose protection can
    // be changed even if the guest has not touched it yet.
    host_vm_commit(vm_base + (addr & ~uint32_t{HOST_VM_GRANULE - 1}), HOST_VM_GRANULE);
    host_vm_protect(g_host_page, kPage, HOST_PROT_READ);
    std::fprintf(stderr, "[GUARD] armed on guest 0x%08X (host page %p)\n", addr, static_cast<void*>(g_host_page));
    std::fflush(stderr);
}

// Works in two rounds per write. The access fault reports the write, opens the page and asks for a
// single step; the step's trap then checks for a cleared word and closes the page. The busy flag
// passes on faults raised by the handler's own work.
int vm_guard_handler(const HostFault* f) {
    ThreadRuntimeState& ts = thread_state();
    if (ts.write_guard_busy) return HOST_FAULT_CONTINUE_SEARCH;
    // The step arrives as a breakpoint. Only the thread that let a write through has t_stepping
    // set, so other breakpoints are left to the next handler.
    if (f->kind == HOST_FAULT_BREAKPOINT && t_stepping) {
        ts.write_guard_busy = 1;
        t_stepping = false;
        report_cleared();
        host_vm_protect(g_host_page, kPage, HOST_PROT_READ);
        host_fault_set_single_step(f, false);
        ts.write_guard_busy = 0;
        return HOST_FAULT_RESUME;
    }
    auto page = reinterpret_cast<uintptr_t>(g_host_page);
    if (f->kind != HOST_FAULT_ACCESS || !f->has_address || f->access != HOST_ACCESS_WRITE ||
        f->data_address - page >= kPage)
        return HOST_FAULT_CONTINUE_SEARCH;
    ts.write_guard_busy = 1;
    report_write(f, static_cast<uint32_t>(f->data_address - reinterpret_cast<uintptr_t>(vm_base)));
    std::fflush(stderr);
    // Taken while the page is still closed to this write, because after the step the old value is
    // gone.
    t_before = watched_word();
    host_vm_protect(g_host_page, kPage, HOST_PROT_READWRITE);
    host_fault_set_single_step(f, true);
    t_stepping = true;
    ts.write_guard_busy = 0;
    return HOST_FAULT_RESUME;
}
