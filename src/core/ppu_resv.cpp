/*
 * Keeps a fixed, lock-free table of PPU contexts, filled by registration and scanned by
 * invalidation to clear reservations on a written word.
 */
#include "src/core/ppu_resv.h"

#include <atomic>

#include "src/core/env.h"

namespace {
std::atomic<PpuContext*> g_contexts[PPU_RESV_CONTEXTS];
std::atomic<int32_t> g_count{0};
} // namespace

std::atomic<int> ppu_resv_store_switch_state{-1};

void ppu_resv_register_ctx(PpuContext* ctx) {
    if (ppu_resv_store_switch_state.load() < 0) ppu_resv_store_switch_state.store(env_get("PPU_RESV_STORE") ? 1 : 0);
    int32_t n = g_count.fetch_add(1);
    if (n < PPU_RESV_CONTEXTS) g_contexts[n].store(ctx, std::memory_order_release);
}

void ppu_resv_invalidate(uint32_t addr) {
    int32_t n = g_count.load(std::memory_order_acquire);
    // The counter keeps rising once the table is full, so it is clipped before indexing.
    if (n > PPU_RESV_CONTEXTS) n = PPU_RESV_CONTEXTS;
    for (int32_t i = 0; i < n; i++) {
        PpuContext* ctx = g_contexts[i].load(std::memory_order_acquire);
        // Registration claims the index before it stores the pointer, so a counted entry can still
        // be null.
        if (!ctx) continue;
        uint64_t r = __atomic_load_n(&ctx->reservation, __ATOMIC_RELAXED);
        if (r != PPU_NO_RESERVATION && (r >> 2) == (addr >> 2))
            __atomic_store_n(&ctx->reservation, PPU_NO_RESERVATION, __ATOMIC_RELAXED);
    }
}
