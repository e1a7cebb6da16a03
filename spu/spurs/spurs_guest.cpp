/*
 * Writes blocks of guest memory with plain copies or fills, then breaks the SPU reservations on
 * the lines they touched.
 */
#include "spu/spurs/spurs_guest.h"

namespace spurs {

namespace {

constexpr uint32_t kLine = 128;

void notify_lines(uint32_t a, uint32_t size) {
    if (!size) return;
    uint32_t last = a + size - 1;
    if (!spu_coh_range_reserved(a, last)) return;
    spu_coh_lock();
    // Starts at the line holding the first byte: 0x20 bytes at 0x1F0 visit 0x180 and 0x200. The
    // 64-bit counter cannot wrap at the top of memory.
    for (uint64_t line = a & ~(kLine - 1); line <= last; line += kLine)
        if (spu_coh_line_reserved(static_cast<uint32_t>(line)))
            spu_coh_note_store_all(static_cast<uint32_t>(line));
    spu_coh_unlock();
}

} // namespace

void store_bytes(uint32_t a, const void* bytes, uint32_t size) {
    std::memcpy(vm_base + a, bytes, size);
    notify_lines(a, size);
}

void zero_bytes(uint32_t a, uint32_t size) {
    std::memset(vm_base + a, 0, size);
    notify_lines(a, size);
}

} // namespace spurs
