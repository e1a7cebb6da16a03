#pragma once
// The SPU side of reservation coherency: the slots that record which SPU context holds a
// reservation on which line. The line bitmap, the lock and the PPU threads' slots are guest
// memory's (src/core/memory/coherency.h).
#include "spu/context.h"
#include "src/core/memory/coherency.h"

constexpr int SPU_COH_SPU_SLOTS = 8;

// Caller holds the lock. Marks the line and enters `ctx` (null: only marks) among the reserving
// contexts; its own resv_line and resv_valid are the caller's to set.
void spu_coh_spu_reserve(SpuContext* ctx, uint32_t address);
// A DMA PUT of `writer` stored into the line (caller holds the lock): breaks every PPU reservation
// there and every other reserving context's, silently.
void spu_coh_spu_note_store(uint32_t address, SpuContext* writer);
// A context that ends leaves the table (null: nothing). Takes the lock.
void spu_coh_spu_forget(SpuContext* ctx);
// Drops every entered context that lives in [low, high): those on an exiting thread's stack.
void spu_coh_spu_forget_range(const void* low, const void* high);
// Caller holds the lock. Raises the lost event in every context reserving the line but `spared`;
// counts when asked to.
void spu_coh_break_spu_reservations(uint32_t line, const SpuContext* spared, bool counted);
