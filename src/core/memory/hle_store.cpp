/*
 * Writes host values into guest memory in big-endian form while keeping reservations honest. A
 * single store reports a watched address, writes through the coherent store and, where its type
 * asks for it, breaks PPU reservations on the word. A run does the same work in chunks of up to
 * 128 bytes, and goes back to single stores when its start is misaligned or the watch window
 * overlaps it. The coherency lock is taken just for chunks whose lines are already marked.
 */
#include "src/core/memory/hle_store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "src/core/memory/ppu_resv.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/memory/vm_watch.h"

namespace {

std::atomic<int> g_note_count{0};

template <typename T, bool BreaksReservations, void (*raw)(uint32_t, T) = vm_store_raw<T>>
void store(uint32_t a, T value) {
    if (__builtin_expect(vm_wwatch_hit(a), 0)) vm_note_hle_write(a, value, sizeof(T));
    vm_coherent_store<T, vm_coh_bit, raw>(a, value);
    // The switch is -1 until a context registers, so the test must be for above zero, not for
    // nonzero.
    if (BreaksReservations && ppu_resv_store_switch() > 0) ppu_resv_invalidate(a);
}

constexpr uint32_t kLine = 128;

bool wwatch_overlaps(uint64_t begin, uint64_t end) {
    // One 64-bit load yields both bounds, so they always belong together: start in the low half,
    // exclusive end in the high half. A window of 0 has end 0 and overlaps nothing.
    uint64_t w = vm_wwatch_window.load(std::memory_order_relaxed);
    uint64_t low = static_cast<uint32_t>(w), high = w >> 32;
    return begin < high && low < end;
}

} // namespace

namespace {

// A run of big-endian values, one coherency test per 128-byte line. A start off the value's
// alignment puts values across lines, and a watched run reports each store: both take the single
// stores, whose steps the run repeats. A run that breaks reservations breaks each value's.
template <typename T, bool BreaksReservations>
void store_run(uint32_t a, const T* values, uint32_t count, void (*single)(uint32_t, T)) {
    // The end is computed in 64 bits, so a run reaching the top of the address space does not wrap
    // to a small number and miss the window.
    if ((a & (sizeof(T) - 1)) || wwatch_overlaps(a, uint64_t{a} + sizeof(T) * uint64_t{count})) {
        for (uint32_t i = 0; i < count; i++)
            single(a + sizeof(T) * i, values[i]);
        return;
    }
    constexpr uint32_t kChunk = kLine / sizeof(T);
    while (count) {
        uint32_t n = std::min(count, kChunk);
        T be[kChunk];
        for (uint32_t i = 0; i < n; i++) {
            if constexpr (sizeof(T) == 2)
                be[i] = __builtin_bswap16(values[i]);
            else
                be[i] = __builtin_bswap32(values[i]);
        }
        // An aligned chunk touches at most two lines: 32 words from 0x1070 end at 0x10EF, giving
        // first 0x1000 and last 0x1080.
        uint32_t first = a & ~(kLine - 1), last = (a + sizeof(T) * n - 1) & ~(kLine - 1);
        bool reserved = false;
        for (uint32_t line = first; line <= last; line += kLine)
            reserved |= vm_coh_bit(line);
        // Copy and reservation break must form one step for other lock holders, so the lock spans
        // both.
        if (reserved) spu_coh_lock();
        if (n == kChunk)
            std::memcpy(vm_base + a, be, sizeof be);
        else
            std::memcpy(vm_base + a, be, sizeof(T) * n);
        if (reserved) {
            for (uint32_t line = first; line <= last; line += kLine)
                spu_coh_note_store(line);
            spu_coh_unlock();
        } else {
            // A line can become reserved between the first test and the copy. Testing again
            // afterwards catches that reservation, which would otherwise survive the store.
            for (uint32_t line = first; line <= last; line += kLine)
                if (vm_coh_bit(line)) vm_coherent_notify_locked(line);
        }
        if (BreaksReservations && ppu_resv_store_switch() > 0)
            for (uint32_t i = 0; i < n; i++)
                ppu_resv_invalidate(a + sizeof(T) * i);
        a += sizeof(T) * n, values += n, count -= n;
    }
}

} // namespace

// Passing false matches hle_store_be16, which leaves the contexts' word reservations alone.
void hle_store_be16_run(uint32_t a, const uint16_t* values, uint32_t count) {
    store_run<uint16_t, false>(a, values, count, hle_store_be16);
}

void hle_store_be32_run(uint32_t a, const uint32_t* values, uint32_t count) {
    store_run<uint32_t, true>(a, values, count, hle_store_be32);
}

void hle_store_be16(uint32_t a, uint16_t v) { store<uint16_t, false>(a, v); }
void hle_store_be32(uint32_t a, uint32_t v) { store<uint32_t, true>(a, v); }
void hle_store_be64(uint32_t a, uint64_t v) { store<uint64_t, true>(a, v); }
// The byte is widened, so four guest bytes change: 0x7F is written as 00 00 00 7F.
void hle_store_be32_u8(uint32_t a, uint8_t v) { store<uint32_t, true>(a, v); }
void hle_store_be32_zero(uint32_t a) { store<uint32_t, true>(a, 0); }
void hle_store_be32_atomic(uint32_t a, uint32_t v) { store<uint32_t, true, vm_store_atomic<uint32_t>>(a, v); }
void hle_store_u8(uint32_t a, uint8_t v) { store<uint8_t, true>(a, v); }

void vm_note_hle_write(uint32_t addr, uint64_t value, int width) {
    // Prints the first 64 hits and drops later ones, so a busy watched word cannot flood the log.
    if (g_note_count.fetch_add(1) >= 64) return;
    std::fprintf(stderr, "[ww-hle] 0x%08X <- 0x%llX (w%d) from an HLE (libs/)\n", addr,
                 static_cast<unsigned long long>(value), width);
    std::fflush(stderr);
}
