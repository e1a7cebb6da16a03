// The guest's spinlocks: one guest word, exchanged whole. A table of holders serves only the report
// of a lock that stays held.
#include <atomic>
#include <cstdio>
#include <thread>

#include "host/cpu.h"
#include "host/process.h"
#include "libs/sys_lwmutex.h"
#include "src/core/memory/vm.h"
#include "src/core/process/report_cap.h"
#include "src/core/syscall/syscall_table.h"
#include "libs/hle_args.h"

namespace {

constexpr int kHolders = 64;
constexpr uint32_t kPauseRetries = 64;
constexpr uint32_t kStuckRetries = 200000;
constexpr int kStuckReports = 8;
constexpr uint32_t kHeld = __builtin_bswap32(1);  // big-endian 1, as the guest reads it

struct Holder {
    std::atomic<uint32_t> address;
    std::atomic<uint64_t> host_tid;
};
Holder g_holders[kHolders];
std::atomic<int> g_stuck_reports{0};

// The lock word in guest memory; null for address 0, a word that is not aligned or one past the
// guest space.
uint32_t* word(uint32_t address) {
    if (!address || address % 4 || !vm_in_guest_space(address, 4)) return nullptr;
    return reinterpret_cast<uint32_t*>(vm_base + address);
}

// Exchanges the whole word; true when it was held.
bool exchange(uint32_t* w, uint32_t value) { return std::atomic_ref<uint32_t>(*w).exchange(value) != 0; }

Holder* holder_of(uint32_t address) {
    for (Holder& h : g_holders)
        if (h.address.load(std::memory_order_relaxed) == address) return &h;
    return nullptr;
}

void note_holder(uint32_t address) {
    for (Holder& h : g_holders) {
        uint32_t seen = h.address.load(std::memory_order_relaxed);
        if (seen == address || (seen == 0 && h.address.compare_exchange_strong(seen, address))) {
            h.host_tid.store(host_thread_id(), std::memory_order_relaxed);
            return;
        }
    }
}

// The holder is looked up before the report is counted: whoever watches the count may release the
// lock as soon as it moves.
void report_stuck(const PpuContext* ctx, uint32_t address) {
    Holder* h = holder_of(address);
    uint64_t holder = h ? h->host_tid.load(std::memory_order_relaxed) : 0, self = host_thread_id();
    const char* suffix = !holder          ? "  (holder unknown -- released without us seeing it?)"
                         : holder == self ? "  <== SELF-DEADLOCK: this thread already holds it"
                                          : "";
    if (!report_turn(g_stuck_reports, kStuckReports)) return;
    std::fprintf(stderr, "[spinlock] STUCK on 0x%08X after 200k spins: guest lr=0x%08X, held by tid %lu, this is tid %lu%s\n",
                 address, hle_u32(ctx->lr), static_cast<unsigned long>(holder), static_cast<unsigned long>(self), suffix);
}

} // namespace

void sys_spinlock_initialize(PpuContext* ctx) {
    if (uint32_t* w = word(hle_u32(ctx->gpr[3]))) exchange(w, 0);
}

void sys_spinlock_lock(PpuContext* ctx) {
    uint32_t address = hle_u32(ctx->gpr[3]);
    uint32_t* w = word(address);
    if (!w) return;
    for (uint32_t retries = 0; exchange(w, kHeld); retries++) {
        if (retries == kStuckRetries) report_stuck(ctx, address);
        if (retries < kPauseRetries) host_cpu_pause();
        else std::this_thread::yield();
    }
    note_holder(address);
}

void sys_spinlock_trylock(PpuContext* ctx) {
    uint32_t address = hle_u32(ctx->gpr[3]);
    uint32_t* w = word(address);
    if (!w || exchange(w, kHeld)) {
        ctx->gpr[3] = address && !w ? CELL_EFAULT : CELL_EBUSY;
        return;
    }
    note_holder(address);
    ctx->gpr[3] = 0;
}

void sys_spinlock_unlock(PpuContext* ctx) {
    uint32_t address = hle_u32(ctx->gpr[3]);
    uint32_t* w = word(address);
    if (!w) return;
    if (Holder* h = holder_of(address)) {
        h->host_tid.store(0, std::memory_order_relaxed);
        h->address.store(0, std::memory_order_relaxed);
    }
    exchange(w, 0);
}

int spinlock_stuck_reports() { return g_stuck_reports.load(); }
