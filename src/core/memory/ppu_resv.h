#pragma once
// PPU reservations: the store-conditionals that the game library calls after its own
// load-and-reserve, and the contexts whose reservations other stores can break.
#include <atomic>
#include <cstdint>

#include "host/export.h"
#include "src/core/calls/ppu_context.h"

constexpr int PPU_RESV_CONTEXTS = 128;
constexpr int PPU_RESV_BUCKETS = 1024;

extern "C" {
// Notes the calling thread's reservation of `addr` with the line-based coherency tracking.
QVRA_EXPORT void ppu_resv_line_note(uint64_t addr);
// Store-conditionals: 1 when the value was stored, 0 when the reservation was lost.
QVRA_EXPORT int32_t ppu_stwcx32(uint64_t addr, uint32_t loaded, uint32_t value);
QVRA_EXPORT int32_t ppu_stdcx64(uint64_t addr, uint64_t loaded, uint64_t value);
}

void ppu_resv_register_ctx(PpuContext* ctx);
// Breaks every registered reservation on the aligned 4-byte word of `addr`.
void ppu_resv_invalidate(uint32_t addr);
// Breaks the registered reservations whose address is exactly `addr`.
void ppu_resv_invalidate_exact(uint32_t addr);
// The registered contexts, in registration order (at most PPU_RESV_CONTEXTS): for reports.
int32_t ppu_resv_context_count();
PpuContext* ppu_resv_context(int32_t i);
// -1 before any context was registered, then 1 when PPU_RESV_STORE is set, else 0.
extern std::atomic<int> ppu_resv_store_switch_state;
inline int ppu_resv_store_switch() {
    return ppu_resv_store_switch_state.load(std::memory_order_relaxed);
}
