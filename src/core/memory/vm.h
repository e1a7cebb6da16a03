#pragma once
// The guest's 4 GB big-endian address space and its access layer.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "host/export.h"
#include "host/fault.h"

constexpr uint64_t VM_GUEST_SPACE = 0x100000000ull;      // the 32-bit guest address space
constexpr uint64_t VM_RESERVATION_SIZE = 0x100010000ull; // 4 GB + 64 KB: an access at the top stays inside
constexpr uint32_t VM_NULL_PAGE_END = 0x10000;
constexpr uint32_t VM_NULL_WRITE_END = 0x1000;
constexpr uint32_t VM_RAW_SPU_BASE = 0xE0000000;
constexpr uint32_t VM_RAW_SPU_SIZE = 0x600000;
constexpr uint32_t VM_GCM_REF_OFFSET = 0x2008;
constexpr uint32_t PPU_HLE_INJECT_BASE = 0x20000000;
constexpr uint32_t VM_GCM_REF_WORD = PPU_HLE_INJECT_BASE + VM_GCM_REF_OFFSET;

// The inline-access flags are written while other threads read them; the game library reads them
// by name as plain 32-bit words, which an always lock-free atomic is.
static_assert(sizeof(std::atomic<int32_t>) == 4 && std::atomic<int32_t>::is_always_lock_free);

extern "C" {
QVRA_EXPORT extern uint8_t* vm_base;
QVRA_EXPORT extern uint32_t ppu_vm_size;
QVRA_EXPORT extern std::atomic<int32_t> vm_inline_ok;
QVRA_EXPORT extern std::atomic<int32_t> vm_store_inline_ok;
QVRA_EXPORT extern const uint32_t ppu_hle_inject_base; // PPU_HLE_INJECT_BASE, for the game library

QVRA_EXPORT uint8_t vm_read8(uint32_t addr);
QVRA_EXPORT uint16_t vm_read16(uint32_t addr);
QVRA_EXPORT uint32_t vm_read32(uint32_t addr);
QVRA_EXPORT uint64_t vm_read64(uint32_t addr);
QVRA_EXPORT void vm_write8(uint32_t addr, uint8_t value);
QVRA_EXPORT void vm_write16(uint32_t addr, uint16_t value);
QVRA_EXPORT void vm_write32(uint32_t addr, uint32_t value);
QVRA_EXPORT void vm_write64(uint32_t addr, uint64_t value);
QVRA_EXPORT void vm_store_coh_notify(uint32_t addr);
}

// Limits guest memory to its first SIZE bytes (0: the whole space); accesses beyond read 0 and skip
// their stores. Tests and boot only: the fast paths' spans are derived again.
void vm_set_guest_size(uint32_t size);
// The diagnostics flag: -1 until computed, then 1 when a read or write watch is switched on.
extern std::atomic<int32_t> vm_diag_active;
int vm_diag_init();
// Commit-on-first-touch fault handler (head of the chain).
int vm_commit_on_touch(const HostFault* fault);
// Hands the coherency bitmap and the inline-access limits to the game library, once.
void vm_gates_publish();
// Read and store limits the game library receives (0: every access goes through the accessors).
struct VmGates {
    uint32_t read_limit;
    uint32_t store_limit;
    uint8_t* bitmap;
};
VmGates vm_gates_compute();

void vm_oob_report(uint32_t addr, uint32_t width);

// The code the access layer hands redirected accesses to: the raw SPU problem-state registers and
// the GCM reference poll. One table, so that it can be replaced as a whole.
struct VmDevices {
    int (*raw_spu_read)(uint32_t address, uint32_t* value); // 1 when the register is emulated
    void (*raw_spu_write)(uint32_t address, uint32_t value, int width);
    void (*gcm_ref_poll)();
};
extern VmDevices vm_devices;

inline bool vm_in_raw_spu_window(uint32_t a) {
    return a - VM_RAW_SPU_BASE < VM_RAW_SPU_SIZE && (a & 0xC0000) != 0;
}
inline bool vm_out_of_range(uint32_t a, uint32_t width) {
    return ppu_vm_size != 0 && uint64_t{a} + width > ppu_vm_size;
}
// The top of guest memory: the configured size, else the whole address space.
inline uint64_t vm_guest_top() {
    return ppu_vm_size ? ppu_vm_size : VM_GUEST_SPACE;
}
// The spans of plain accesses, derived from the flags above whenever those change, so that a fast
// path tests one word: reads from VM_NULL_PAGE_END and stores from VM_NULL_WRITE_END up to the
// span are plain. The read span is 0 until the diagnostics flag is computed and while it is on; the
// store span is 0 while vm_store_inline_ok is (SPU_ATOM_EA, a null sweep, the diagnostics). Both
// end at the raw SPU windows, and VM_SPAN_END_MARGIN bytes short of a guest size limit so that no
// access width reaches past it: accesses above take the accessors, which end in the same store.
extern std::atomic<uint32_t> vm_read_plain_span;
extern std::atomic<uint32_t> vm_store_plain_span;
constexpr uint32_t VM_READ_PLAIN_SPAN = VM_RAW_SPU_BASE - VM_NULL_PAGE_END;
constexpr uint32_t VM_STORE_PLAIN_SPAN = VM_RAW_SPU_BASE - VM_NULL_WRITE_END;
constexpr uint32_t VM_SPAN_END_MARGIN = 16; // the widest access
// Sets vm_store_inline_ok, and the store span with it.
void vm_store_inline_set(bool on);

// The accessors' fast paths, inline so that the runtime's hot paths take them without a call: a
// read or store is plain when no watch, size limit, device window or null page is involved. Every
// diagnostic sits behind the span these test; with the switches off each costs one predictable
// branch.
inline bool vm_read32_plain(uint32_t a) {
    return a - VM_NULL_PAGE_END < vm_read_plain_span.load(std::memory_order_relaxed) && a != VM_GCM_REF_WORD;
}
template <typename T> inline bool vm_store_plain(uint32_t a) {
    static_assert(sizeof(T) <= VM_SPAN_END_MARGIN);
    return a - VM_NULL_WRITE_END < vm_store_plain_span.load(std::memory_order_relaxed);
}
// The read's slow path: watches, devices, the null page and the size limit. Cold, so that a loop of
// reads keeps its plain path in one straight run with the call placed apart.
[[gnu::cold]] uint32_t vm_read32_slow(uint32_t a);

#ifndef QVRA_GAME_LIBRARY
// Inline in the runtime, so that its hot paths read without a call; the game library binds the
// exported copy, which vm.cpp emits.
extern "C" inline uint32_t vm_read32(uint32_t a) {
    if (__builtin_expect(vm_read32_plain(a), 1)) {
        uint32_t be;
        std::memcpy(&be, vm_base + a, sizeof be);
        return __builtin_bswap32(be);
    }
    return vm_read32_slow(a);
}
#endif

// True when [addr, addr + bytes) lies inside the 32-bit address space.
inline bool vm_in_guest_space(uint64_t addr, uint64_t bytes) {
    return addr + bytes <= VM_GUEST_SPACE;
}
