/*
 * Handles guest accesses near address 0: reads are reported and go on, stores are dropped while
 * PS3_NULL_WRITE allows it. With PS3_NULL_SWEEP set, a dropped store also opens a sweep, which
 * swallows the same guest thread's later stores as long as each lies near the furthest one so far.
 * The slow store path asks vm_null_write_drop for low addresses and vm_null_sweep_step for higher
 * ones. An open sweep keeps the runtime's inline stores off so that they reach that test, and its
 * state is shared by all threads.
 */
#include "src/core/memory/vm_null_page.h"

#include <atomic>
#include <cstdio>

#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/memory/coherency.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

namespace {

EnvSwitch g_null_read{"PS3_NULL_READ", ENV_NOT_0};
EnvSwitch g_null_write{"PS3_NULL_WRITE", ENV_NOT_0};
EnvSwitch g_null_sweep{"PS3_NULL_SWEEP", ENV_SET};

std::atomic<uint32_t> g_read_reports{0};
std::atomic<uint32_t> g_write_reports{0};
std::atomic<uint32_t> g_last_dumped_fn{0xFFFFFFFF};
std::atomic<int> g_sweep_active{0};
std::atomic<uint64_t> g_sweep_tid{0};
std::atomic<uint32_t> g_sweep_furthest{0};
std::atomic<int> g_sweep_end_printed{0};

uint64_t calling_guest_tid() {
    PpuContext* ctx = ppu_current_context();
    return ctx ? ctx->tid : 0;
}

uint32_t guest_fn_of(const void* return_address) {
    return ppu_host_pc_to_guest_uncached(reinterpret_cast<uint64_t>(return_address));
}

void sweep_start(uint32_t addr) {
    g_sweep_furthest.store(addr);
    g_sweep_tid.store(calling_guest_tid());
    // Set after the address and thread, so a thread that sees the sweep active finds both filled
    // in.
    g_sweep_active.store(1);
    vm_store_inline_set(false);
}

void sweep_end() {
    g_sweep_active.store(0);
    // Inline stores come back only under the terms vm_diag_init uses: no diagnostics and no
    // SPU_ATOM_EA.
    vm_store_inline_set(vm_inline_ok.load() && !env_get("SPU_ATOM_EA"));
    if (!g_sweep_end_printed.exchange(1)) {
        std::printf("[null-write] sweep contained, ended at 0x%08X\n", g_sweep_furthest.load());
        std::fflush(stdout);
    }
}

} // namespace

bool vm_null_sweep_active() { return g_sweep_active.load(std::memory_order_relaxed) != 0; }

void vm_null_read_report(uint32_t addr, uint32_t width, const void* return_address) {
    if (!g_null_read.on()) return;
    uint32_t n = g_read_reports.fetch_add(1) + 1;
    if (n > 16) return;
    std::printf("[null-read] guest read%u from 0x%08X (NULL+0x%X) by guest-fn=0x%08X%s\n", width, addr, addr,
                guest_fn_of(return_address), n == 16 ? "  [further NULL reads not reported]" : "");
    std::fflush(stdout);
}

int vm_null_write_drop(uint32_t addr, uint64_t value, uint32_t width, const void* return_address) {
    if (!g_null_write.on()) return 0;
    if (g_null_sweep.on()) sweep_start(addr);
    uint32_t n = g_write_reports.fetch_add(1) + 1;
    if (n <= 8) {
        uint32_t fn = guest_fn_of(return_address);
        // An 8-byte value is shown by its high word, the one that lands at the reported address.
        uint32_t shown = width == 8 ? static_cast<uint32_t>(value >> 32) : static_cast<uint32_t>(value);
        std::printf("[null-write] guest wrote%u 0x%X to 0x%08X (NULL+0x%X) by guest-fn=0x%08X -- DROPPED\n",
                    width * 8, shown, addr, addr, fn);
        PpuContext* ctx = ppu_current_context();
        if (fn != g_last_dumped_fn.exchange(fn) && ctx) diag_guest_stack_dump(ctx, "nw");
        std::fflush(stdout);
    } else if (n == 9) {
        std::printf("[null-write] further stores into the null page are dropped without a word\n");
        std::fflush(stdout);
    }
    return 1;
}

int vm_null_sweep_step(uint32_t addr) {
    if (!g_sweep_active.load() || !ppu_current_context() || calling_guest_tid() != g_sweep_tid.load()) return 0;
    uint32_t furthest = g_sweep_furthest.load();
    // With the furthest store at 0x0FFC, one at 0x1000 is 4 away, is dropped and moves the mark; a
    // next one at 0x3000 is 0x2000 away, ends the sweep and is carried out.
    uint32_t distance = addr > furthest ? addr - furthest : furthest - addr;
    if (distance <= 4096) {
        if (addr > furthest) g_sweep_furthest.store(addr);
        return 1;
    }
    sweep_end();
    return 0;
}
