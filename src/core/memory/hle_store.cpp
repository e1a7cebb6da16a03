#include "src/core/memory/hle_store.h"

#include <atomic>
#include <cstdio>

#include "src/core/memory/ppu_resv.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/memory/vm_watch.h"

namespace {

std::atomic<int> g_note_count{0};

template <typename T, bool BreaksReservations, void (*raw)(uint32_t, T) = vm_store_raw<T>>
void store(uint32_t a, T value) {
    if (__builtin_expect(vm_wwatch_hit(a), 0)) vm_note_hle_write(a, value, sizeof(T));
    vm_coherent_store<T, vm_coh_bit, raw>(a, value);
    if (BreaksReservations && ppu_resv_store_switch() > 0) ppu_resv_invalidate(a);
}

} // namespace

void hle_store_be16(uint32_t a, uint16_t v) { store<uint16_t, false>(a, v); }
void hle_store_be32(uint32_t a, uint32_t v) { store<uint32_t, true>(a, v); }
void hle_store_be64(uint32_t a, uint64_t v) { store<uint64_t, true>(a, v); }
void hle_store_be32_u8(uint32_t a, uint8_t v) { store<uint32_t, true>(a, v); }
void hle_store_be32_zero(uint32_t a) { store<uint32_t, true>(a, 0); }
void hle_store_be32_atomic(uint32_t a, uint32_t v) { store<uint32_t, true, vm_store_atomic<uint32_t>>(a, v); }
void hle_store_u8(uint32_t a, uint8_t v) { store<uint8_t, true>(a, v); }

void vm_note_hle_write(uint32_t addr, uint64_t value, int width) {
    if (g_note_count.fetch_add(1) >= 64) return;
    std::fprintf(stderr, "[ww-hle] 0x%08X <- 0x%llX (w%d) from an HLE (libs/)\n", addr,
                 static_cast<unsigned long long>(value), width);
    std::fflush(stderr);
}
