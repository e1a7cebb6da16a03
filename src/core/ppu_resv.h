#pragma once
// PPU reservations: the contexts whose reservations other stores can break.
#include <atomic>
#include <cstdint>

#include "src/core/ppu_context.h"

constexpr int PPU_RESV_CONTEXTS = 128;

void ppu_resv_register_ctx(PpuContext* ctx);
// Breaks every registered reservation on the aligned 4-byte word of `addr`.
void ppu_resv_invalidate(uint32_t addr);
// -1 before any context was registered, then 1 when PPU_RESV_STORE is set, else 0.
extern std::atomic<int> ppu_resv_store_switch_state;
inline int ppu_resv_store_switch() { return ppu_resv_store_switch_state.load(std::memory_order_relaxed); }
