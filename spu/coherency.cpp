/*
 * Keeps a small table of SPU contexts that have reserved a lock line and takes their reservations
 * away when another agent stores into that line. A context enters on reserving and stays after its
 * reservation is lost, so each break tests validity and line again. The table holds bare pointers,
 * so a context must be forgotten before its memory goes away.
 */
#include "spu/coherency.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "spu/channels.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kLineMask = ~uint32_t{0x7F};
// Contexts holding a lock-line reservation; changed and read under the lock only.
SpuContext* g_spu_ctx[SPU_COH_SPU_SLOTS];
// Never lowered: forgotten contexts leave null holes below it, which the scan skips.
int g_spu_high = 0;  // one past the highest slot ever entered, as for the PPU slots
bool g_spu_full_reported = false;
EnvSwitch g_putllc_why{"SPU_PUTLLC_WHY", ENV_SET};
uint64_t g_lost_events = 0;
constexpr uint64_t kLostReportEvery = 200000;
int g_leak_reports = 0;
constexpr int kLeakReportsMax = 16;

} // namespace

void spu_coh_break_spu_reservations(uint32_t line, const SpuContext* spared, bool counted) {
    for (int i = 0; i < g_spu_high; i++) {
        SpuContext* ctx = g_spu_ctx[i];
        if (!ctx || ctx == spared) continue;
        std::atomic_ref<uint32_t> valid = spu_shared(ctx->resv_valid);
        if (!valid.load(std::memory_order_relaxed) || ctx->resv_line != line) continue;
        spu_shared(ctx->event_status).fetch_or(SPU_EVENT_LOCK_LINE_LOST, std::memory_order_acq_rel);
        valid.store(0, std::memory_order_relaxed);
        // The count advances only while the switch is on; reports come at losses 1, 200001, 400001
        // and so on.
        if (counted && g_putllc_why.on() && g_lost_events++ % kLostReportEvery == 0)
            std::fprintf(stderr, "[resv-lost] %llu: line 0x%08X taken from img=%d ctx=%p\n",
                         static_cast<unsigned long long>(g_lost_events), line, ctx->image_id,
                         static_cast<void*>(ctx));
        // Takes the context's wait lock while the coherency lock is held, so no thread may take
        // the two in the opposite order.
        spu_ctx_wake(ctx);
    }
}

void spu_coh_spu_note_store(uint32_t address, SpuContext* writer) {
    spu_coh_break_ppu_reservations(address);
    // Reservations are compared by line start, so a store to 0x12C5 breaks those on 0x1280.
    spu_coh_break_spu_reservations(address & kLineMask, writer, false);
}

void spu_coh_spu_reserve(SpuContext* ctx, uint32_t address) {
    spu_coh_mark_line(address);
    if (!ctx) return;
    SpuContext** free_slot = nullptr;
    for (SpuContext*& slot : g_spu_ctx) {
        // The scan goes on past a free slot because the context may already sit in a later one;
        // stopping early would enter it twice.
        if (slot == ctx) return;
        if (!slot && !free_slot) free_slot = &slot;
    }
    if (free_slot) {
        *free_slot = ctx;
        g_spu_high = std::max(g_spu_high, static_cast<int>(free_slot - g_spu_ctx) + 1);
        return;
    }
    if (g_spu_full_reported) return;
    g_spu_full_reported = true;
    std::fprintf(stderr, "[spu-coh] more than %d reserving SPU contexts -- spu=0x%X will not receive lock-line events\n",
                 SPU_COH_SPU_SLOTS, ctx->spu_id);
    std::fflush(stderr);
}

void spu_coh_spu_forget(SpuContext* ctx) {
    if (!ctx) return;
    spu_coh_lock();
    for (SpuContext*& slot : g_spu_ctx)
        if (slot == ctx) slot = nullptr;
    spu_coh_unlock();
}

void spu_coh_spu_forget_range(const void* low, const void* high) {
    auto lo = reinterpret_cast<uintptr_t>(low), hi = reinterpret_cast<uintptr_t>(high);
    spu_coh_lock();
    for (SpuContext*& slot : g_spu_ctx) {
        auto p = reinterpret_cast<uintptr_t>(slot);
        // The report below reads the context, so the range must still be mapped when this runs.
        if (!slot || p < lo || p >= hi) continue;
        if (g_leak_reports < kLeakReportsMax) {
            g_leak_reports++;
            std::fprintf(stderr, "[spu-coh] leaked ctx %p (img=%d) dropped at thread exit\n",
                         static_cast<void*>(slot), slot->image_id);
        }
        slot = nullptr;
    }
    spu_coh_unlock();
}
