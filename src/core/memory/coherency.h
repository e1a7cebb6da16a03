#pragma once
// Reservation coherency between PPU threads, host stores and SPU programs: one bit per 128-byte
// guest line that some thread has reserved, one process-wide spin lock, and the PPU threads'
// reservation slots. Guest memory stores consult it, so it lives with guest memory; the SPU
// contexts' reservations are the SPU's own (spu/coherency.h), reached through core_spu_slots.
#include <atomic>
#include <cstdint>

#include "host/export.h"

constexpr int SPU_COH_PPU_SLOTS = 256;

extern "C" {
// Host address of the bitmap once the first reservation was noted, null before.
QVRA_EXPORT extern uint8_t* volatile vm_coh_bitmap;
}

void spu_coh_lock();
void spu_coh_unlock();
int spu_coh_lock_spinners(); // threads waiting for the lock now
int spu_coh_line_reserved(uint32_t address);
// 1 when any line of [first, last] is reserved (one bitmap byte per kilobyte, not a test per line).
// Inline, as every PUT asks it twice; the bitmap is published when tracking starts, before the
// reserving thread's process-wide barrier, so its pointer is the tracker's own on-switch.
inline int spu_coh_range_reserved(uint32_t first, uint32_t last) {
    const uint8_t* bitmap = __atomic_load_n(&vm_coh_bitmap, __ATOMIC_ACQUIRE);
    if (!bitmap) return 0;
    uint32_t lo = first >> 10, hi = last >> 10;
    for (uint32_t b = lo; b <= hi; b++) {
        uint8_t bits = __atomic_load_n(&bitmap[b], __ATOMIC_ACQUIRE);
        if (b == lo) bits &= static_cast<uint8_t>(0xFF << ((first >> 7) & 7));
        if (b == hi) bits &= static_cast<uint8_t>(0xFF >> (7 - ((last >> 7) & 7)));
        if (bits) return 1;
    }
    return 0;
}
void spu_coh_note_store(uint32_t address);
void spu_coh_ppu_reserve(uint32_t address);
int spu_coh_ppu_resv_valid(uint32_t address);
void spu_coh_ppu_resv_clear();
void spu_coh_ppu_resv_release();
uint8_t* spu_coh_bitmap_base();

// Caller holds the coherency lock. Like spu_coh_note_store, but the calling thread's own
// reservation breaks too: host code standing in for a guest atomic sequence, lock-line stores.
void spu_coh_note_store_all(uint32_t address);
// Caller holds the lock. Raises the lock-line-lost event in every SPU context whose valid
// reservation is on the line, and wakes it.
void spu_coh_raise_lost(uint32_t address);
// Marks the line as reserved (bits are never cleared).
void spu_coh_mark_line(uint32_t address);
// Caller holds the lock: breaks every PPU thread's reservation on the line.
void spu_coh_break_ppu_reservations(uint32_t address);

// Guest address that SPU_ATOM_EA names once the SPU channel code has armed it; 0 until then.
extern std::atomic<uint32_t> spu_atom_ea_watch;
