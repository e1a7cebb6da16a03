#pragma once
// Reservation coherency between PPU threads, host stores and SPU programs: one bit per 128-byte
// guest line that some thread has reserved, one process-wide spin lock, and the slots that record
// who holds a reservation on which line.
#include <atomic>
#include <cstdint>

#include "host/export.h"
#include "spu/context.h"

constexpr int SPU_COH_PPU_SLOTS = 256;
constexpr int SPU_COH_SPU_SLOTS = 8;

extern "C" {
// Host address of the bitmap once the first reservation was noted, null before.
QVRA_EXPORT extern uint8_t* volatile vm_coh_bitmap;
}

void spu_coh_lock();
void spu_coh_unlock();
int spu_coh_lock_spinners(); // threads waiting for the lock now
int spu_coh_line_reserved(uint32_t address);
void spu_coh_note_store(uint32_t address);
void spu_coh_ppu_reserve(uint32_t address);
int spu_coh_ppu_resv_valid(uint32_t address);
void spu_coh_ppu_resv_clear();
void spu_coh_ppu_resv_release();
uint8_t* spu_coh_bitmap_base();

// An SPU context that can hold a lock-line reservation. The SPU runtime claims one slot per
// reserving context; a store into the reserved line ORs the lock-line-lost bit into its event
// status, clears the reservation and wakes its waiters.
struct SpuCohReserver {
    uint32_t line;
    int active;
    int image_id;
    void* context;
    uint32_t* event_status;
    void (*wake)(void* context);
};
// Claims a slot; -1 when all are taken. The record is copied.
int spu_coh_spu_claim(const SpuCohReserver* reserver);
void spu_coh_spu_release(int slot);
// Caller holds the coherency lock. Sets or clears the slot's reservation on the address's line.
void spu_coh_spu_reserve(int slot, uint32_t address);
void spu_coh_spu_clear(int slot);

// Guest address that SPU_ATOM_EA names once the SPU channel code has armed it; 0 until then.
extern std::atomic<uint32_t> spu_atom_ea_watch;
