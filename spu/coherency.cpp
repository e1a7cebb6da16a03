#include "spu/coherency.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "host/process.h"
#include "src/core/process/env.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define SPU_COH_PAUSE() _mm_pause()
#else
#define SPU_COH_PAUSE() ((void)0)
#endif

uint8_t* volatile vm_coh_bitmap = nullptr;
std::atomic<uint32_t> spu_atom_ea_watch{0};

namespace {

constexpr uint32_t kLineMask = ~uint32_t{0x7F};
alignas(64) uint8_t g_bitmap[0x400000];  // one bit per 128-byte line of the 4 GB space
std::atomic<int> g_tracking{0};
alignas(64) std::atomic<uint32_t> g_lock{0};
alignas(64) std::atomic<int> g_spinners{0};  // threads waiting for g_lock: only a contended take counts

struct PpuSlot {
    std::atomic<int> owned;
    std::atomic<int> valid;
    std::atomic<uint32_t> line;
};
PpuSlot g_ppu[SPU_COH_PPU_SLOTS];
thread_local int t_ppu_slot = -1;
bool g_ppu_full_reported = false;

struct SpuSlot {
    std::atomic<int> used;
    SpuCohReserver r;
};
SpuSlot g_spu[SPU_COH_SPU_SLOTS];
EnvSwitch g_putllc_why{"SPU_PUTLLC_WHY", ENV_SET};
uint64_t g_lost_events = 0;

std::atomic<uint8_t>& bitmap_byte(uint32_t a) {
    return reinterpret_cast<std::atomic<uint8_t>*>(g_bitmap)[a >> 10];
}

int claim_ppu_slot() {
    if (t_ppu_slot >= 0) return t_ppu_slot;
    for (int i = 0; i < SPU_COH_PPU_SLOTS; i++) {
        if (!g_ppu[i].owned.load(std::memory_order_relaxed)) {
            g_ppu[i].owned.store(1, std::memory_order_relaxed);
            return t_ppu_slot = i;
        }
    }
    if (!g_ppu_full_reported) {
        g_ppu_full_reported = true;
        std::printf("[spu-coh] more than %d PPU threads hold reservations\n", SPU_COH_PPU_SLOTS);
    }
    return -1;
}

void break_spu_reservations(uint32_t line) {
    for (SpuSlot& s : g_spu) {
        if (!s.used.load(std::memory_order_acquire) || !s.r.active || s.r.line != line) continue;
        if (s.r.event_status)
            reinterpret_cast<std::atomic<uint32_t>*>(s.r.event_status)->fetch_or(SPU_EVENT_LOCK_LINE_LOST);
        s.r.active = 0;
        if (g_putllc_why.on() && ++g_lost_events % 200000 == 0)
            std::printf("[resv-lost] %llu: line 0x%08X taken from img=%d ctx=%p\n",
                        static_cast<unsigned long long>(g_lost_events), line, s.r.image_id, s.r.context);
        if (s.r.wake) s.r.wake(s.r.context);
    }
}

void mark_line(uint32_t address) {
    uint8_t bit = uint8_t(1u << ((address >> 7) & 7));
    uint8_t before = bitmap_byte(address).fetch_or(bit, std::memory_order_acq_rel);
    g_tracking.store(1, std::memory_order_release);
    vm_coh_bitmap = g_bitmap;
    // Every other thread's next test must see the bit before this reservation is trusted.
    if (!(before & bit)) host_flush_process_write_buffers();
}

} // namespace

// Held for a few stores at most: spinning is cheaper than sleeping, but never starve the holder.
void spu_coh_lock() {
    if (!g_lock.exchange(1, std::memory_order_acquire)) return;
    g_spinners.fetch_add(1, std::memory_order_relaxed);
    uint32_t spins = 0;
    do {
        while (g_lock.load(std::memory_order_relaxed)) {
            SPU_COH_PAUSE();
            if (++spins % 4096 == 0) std::this_thread::yield();
        }
    } while (g_lock.exchange(1, std::memory_order_acquire));
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
}

void spu_coh_unlock() { g_lock.exchange(0, std::memory_order_release); }

int spu_coh_lock_spinners() { return g_spinners.load(std::memory_order_relaxed); }

int spu_coh_line_reserved(uint32_t address) {
    if (!g_tracking.load(std::memory_order_acquire)) return 0;
    return (bitmap_byte(address).load(std::memory_order_acquire) >> ((address >> 7) & 7)) & 1;
}

void spu_coh_note_store(uint32_t address) {
    uint32_t line = address & kLineMask;
    for (int i = 0; i < SPU_COH_PPU_SLOTS; i++) {
        if (i == t_ppu_slot || !g_ppu[i].owned.load(std::memory_order_relaxed)) continue;
        if (g_ppu[i].valid.load(std::memory_order_relaxed) && g_ppu[i].line.load(std::memory_order_relaxed) == line)
            g_ppu[i].valid.store(0, std::memory_order_relaxed);
    }
    break_spu_reservations(line);
}

void spu_coh_ppu_reserve(uint32_t address) {
    mark_line(address);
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

uint8_t* spu_coh_bitmap_base() { return g_bitmap; }

int spu_coh_spu_claim(const SpuCohReserver* reserver) {
    for (int i = 0; i < SPU_COH_SPU_SLOTS; i++) {
        int expected = 0;
        if (g_spu[i].used.compare_exchange_strong(expected, 2)) {
            g_spu[i].r = *reserver;
            g_spu[i].r.active = 0;
            g_spu[i].used.store(1, std::memory_order_release);
            return i;
        }
    }
    std::printf("[spu-coh] more than %d SPU contexts hold reservations\n", SPU_COH_SPU_SLOTS);
    return -1;
}

void spu_coh_spu_release(int slot) { g_spu[slot].used.store(0, std::memory_order_release); }

void spu_coh_spu_reserve(int slot, uint32_t address) {
    mark_line(address);
    g_spu[slot].r.line = address & kLineMask;
    g_spu[slot].r.active = 1;
}

void spu_coh_spu_clear(int slot) { g_spu[slot].r.active = 0; }
