#include "src/core/memory/coherency.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <thread>

#include "host/cpu.h"
#include "host/process.h"
#include "src/core/spu_slots.h"

uint8_t* volatile vm_coh_bitmap = nullptr;
std::atomic<uint32_t> spu_atom_ea_watch{0};

namespace {

constexpr uint32_t kLineMask = ~uint32_t{0x7F};
alignas(64) uint8_t g_bitmap[0x400000]; // one bit per 128-byte line of the 4 GB space
std::atomic<int> g_tracking{0};
// The words that reservations keep writing fill whole lines of their own. Aligning only their
// start let the linker place the access layer's words (vm_base, the plain spans, vm_coh_bitmap),
// which every guest access reads, on the lock's line: each read then missed while SPUs took it.
constexpr size_t kLineBytes = 64;
template <typename T> struct alignas(kLineBytes) OwnLine { T word{}; };
static_assert(sizeof(OwnLine<std::atomic<uint32_t>>) == kLineBytes);
OwnLine<std::atomic<uint32_t>> g_lock;
OwnLine<std::atomic<int>> g_spinners; // threads waiting for g_lock: only a contended take counts

struct PpuSlot {
    std::atomic<int> owned;
    std::atomic<int> valid;
    std::atomic<uint32_t> line;
};
alignas(kLineBytes) PpuSlot g_ppu[SPU_COH_PPU_SLOTS];
static_assert(sizeof g_ppu % kLineBytes == 0); // its last line holds nothing else either
int g_ppu_high = 0;                            // one past the highest slot ever claimed: scans stop there
thread_local int t_ppu_slot = -1;
uint32_t g_ppu_overflows = 0;

std::atomic<uint8_t>& bitmap_byte(uint32_t a) {
    return reinterpret_cast<std::atomic<uint8_t>*>(g_bitmap)[a >> 10];
}

int claim_ppu_slot() {
    if (t_ppu_slot >= 0) return t_ppu_slot;
    for (int i = 0; i < SPU_COH_PPU_SLOTS; i++) {
        if (!g_ppu[i].owned.load(std::memory_order_relaxed)) {
            g_ppu[i].owned.store(1, std::memory_order_relaxed);
            if (g_ppu_high < i + 1) g_ppu_high = i + 1;
            return t_ppu_slot = i;
        }
    }
    if (g_ppu_overflows++ == 0)
        std::fprintf(stderr, "[spu-coh] more than %d PPU threads hold reservations\n", SPU_COH_PPU_SLOTS);
    return -1;
}

void break_ppu_reservations(uint32_t line, int spared_slot) {
    for (int i = 0; i < g_ppu_high; i++) {
        if (i == spared_slot) continue;
        if (g_ppu[i].valid.load(std::memory_order_relaxed) &&
            g_ppu[i].line.load(std::memory_order_relaxed) == line)
            g_ppu[i].valid.store(0, std::memory_order_relaxed);
    }
}

} // namespace

void spu_coh_mark_line(uint32_t address) {
    uint8_t bit = uint8_t(1u << ((address >> 7) & 7));
    // A line marked before needs nothing: bits are never cleared and the flags are already out.
    if (bitmap_byte(address).load(std::memory_order_acquire) & bit) return;
    uint8_t before = bitmap_byte(address).fetch_or(bit, std::memory_order_acq_rel);
    g_tracking.store(1, std::memory_order_release);
    __atomic_store_n(&vm_coh_bitmap, static_cast<uint8_t*>(g_bitmap),
                     __ATOMIC_RELEASE); // the game library reads it inline
    // Every other thread's next test must see the bit before this reservation is trusted.
    if (!(before & bit)) host_flush_process_write_buffers();
}

void spu_coh_break_ppu_reservations(uint32_t address) {
    break_ppu_reservations(address & kLineMask, -1);
}

// Held for a few stores at most: spinning is cheaper than sleeping, but never starve the holder.
void spu_coh_lock() {
    if (!g_lock.word.exchange(1, std::memory_order_acquire)) return;
    g_spinners.word.fetch_add(1, std::memory_order_relaxed);
    uint32_t spins = 0;
    do {
        while (g_lock.word.load(std::memory_order_relaxed)) {
            host_cpu_pause();
            if (++spins % 4096 == 0) std::this_thread::yield();
        }
    } while (g_lock.word.exchange(1, std::memory_order_acquire));
    g_spinners.word.fetch_sub(1, std::memory_order_relaxed);
}

void spu_coh_unlock() {
    g_lock.word.store(0, std::memory_order_release);
}

int spu_coh_lock_spinners() {
    return g_spinners.word.load(std::memory_order_relaxed);
}

int spu_coh_line_reserved(uint32_t address) {
    if (!g_tracking.load(std::memory_order_acquire)) return 0;
    return (bitmap_byte(address).load(std::memory_order_acquire) >> ((address >> 7) & 7)) & 1;
}

void spu_coh_note_store(uint32_t address) {
    break_ppu_reservations(address & kLineMask, t_ppu_slot);
    spu_coh_raise_lost(address);
}

void spu_coh_note_store_all(uint32_t address) {
    break_ppu_reservations(address & kLineMask, -1);
    spu_coh_raise_lost(address);
}

void spu_coh_raise_lost(uint32_t address) {
    if (auto fn = core_spu_slots.break_spu_reservations) fn(address & kLineMask, nullptr, true);
}

void spu_coh_ppu_reserve(uint32_t address) {
    spu_coh_mark_line(address);
    int slot = claim_ppu_slot();
    if (slot < 0) return;
    g_ppu[slot].line.store(address & kLineMask, std::memory_order_relaxed);
    g_ppu[slot].valid.store(1, std::memory_order_release);
}

int spu_coh_ppu_resv_valid(uint32_t address) {
    int s = t_ppu_slot;
    return s >= 0 && g_ppu[s].valid.load(std::memory_order_acquire) &&
           g_ppu[s].line.load(std::memory_order_relaxed) == (address & kLineMask);
}

void spu_coh_ppu_resv_clear() {
    if (t_ppu_slot >= 0) g_ppu[t_ppu_slot].valid.store(0, std::memory_order_release);
}

void spu_coh_ppu_resv_release() {
    if (t_ppu_slot < 0) return;
    spu_coh_lock();
    g_ppu[t_ppu_slot].valid.store(0, std::memory_order_relaxed);
    g_ppu[t_ppu_slot].owned.store(0, std::memory_order_relaxed);
    t_ppu_slot = -1;
    spu_coh_unlock();
}

uint8_t* spu_coh_bitmap_base() {
    return g_bitmap;
}
