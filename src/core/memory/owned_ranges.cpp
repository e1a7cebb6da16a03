/*
 * Lists the guest ranges the runtime keeps for itself and answers whether a span collides with one
 * or can be read page by page.
 */
#include "src/core/memory/owned_ranges.h"

#include "host/vm.h"
#include "src/core/memory/lv2_stack_area.h"
#include "src/core/memory/vm.h"

uint64_t ppu_tls_window_end() {
    // A size of 0 means no limit is known yet, so the full window applies.
    return ppu_vm_size && ppu_vm_size < PPU_TLS_END ? ppu_vm_size : PPU_TLS_END;
}

void vm_owned_ranges(VmOwnedRange (&out)[VM_OWNED_RANGES]) {
    out[0] = {VM_SPU_STAGING_BASE, VM_SPU_STAGING_END, "the SPU image staging area"};
    out[1] = {PPU_TLS_BASE, ppu_tls_window_end(), "the TLS window"};
    out[2] = {LV2_STACK_AREA_BASE, LV2_STACK_AREA_LIMIT, "the lv2 stack area"};
    out[3] = {VM_RAW_SPU_BASE, uint64_t{VM_RAW_SPU_BASE} + VM_RAW_SPU_SIZE, "the raw SPU windows"};
}

int vm_owned_overlap(uint64_t addr, uint64_t bytes, VmOwnedRange* hit) {
    if (bytes == 0) return -1;
    VmOwnedRange ranges[VM_OWNED_RANGES];
    vm_owned_ranges(ranges);
    // A sum that wraps is pinned to the maximum, so a huge span still overlaps the ranges above
    // its start.
    uint64_t end = addr + bytes < addr ? UINT64_MAX : addr + bytes;
    for (int i = 0; i < VM_OWNED_RANGES; i++)
        if (addr < ranges[i].end && ranges[i].base < end) {
            if (hit) *hit = ranges[i];
            return i;
        }
    return -1;
}

bool vm_pages_open(uint64_t addr, uint64_t bytes) {
    // The start is compared first, which keeps the subtraction from underflowing. The answer lasts
    // only while vm_page_close_lock is held.
    if (!vm_base || addr > vm_guest_top() || bytes > vm_guest_top() - addr) return false;
    if (bytes == 0) return true;
    for (uint64_t page = addr & ~uint64_t{HOST_WATCH_PAGE - 1}; page < addr + bytes; page += HOST_WATCH_PAGE)
        if (!host_vm_page_readable(vm_base + page)) return false;
    return true;
}
